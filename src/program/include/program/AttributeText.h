#pragma once

// Program files are read with their entities left as written, and every attribute value is
// decoded here strictly: what cannot be read back exactly as it was meant is refused with
// a reason, never guessed at. tinyxml2's own decoding keeps a bare '&' or an unknown
// entity in ways that shift the following text, turns "&#1;" into a control character
// that no writer can store, and cuts a text at "&#0;".

#include <string>

namespace AttributeText {

// Decodes the five predefined entities and decimal or hexadecimal character references
// of raw into out (UTF-8). False, with why set and out unspecified, for a bare '&', an
// unknown or unterminated entity, a reference to NUL, to a control character other than
// tab, line feed and carriage return, or to no character at all, and for such a control
// character written raw.
bool Decode(const char* raw, std::string& out, std::string& why);

}  // namespace AttributeText
