/*
 * Decodes an attribute's raw text into UTF-8. It turns the five named XML entities and decimal or
 * hexadecimal character references into characters, and rejects text it could not reproduce.
 * Decode copies plain bytes. At each '&' it gathers a name, requires a ';' after it, and resolves
 * the name through kEntities or through ParseReference and AppendUtf8. At the first problem it
 * stops, writes a readable reason into why, and leaves out partly filled.
 */
#include "program/AttributeText.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The control characters a writer can keep: it stores them as character references.
bool AllowedControl(std::uint32_t c) { return c == '\t' || c == '\n' || c == '\r'; }

// Pads to at least four hex digits, so 0x1B becomes "U+001B".
std::string Hex(std::uint32_t c) {
    char text[16];
    std::snprintf(text, sizeof(text), "U+%04X", static_cast<unsigned>(c));
    return text;
}

// Encodes one code point in one to four bytes. For example, 0xE9 is below 0x800, so it becomes
// 0xC0|3 = 0xC3 followed by 0x80|0x29 = 0xA9. Decode passes only values that ParseReference
// accepted, so c never exceeds 0x10FFFF.
void AppendUtf8(std::uint32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

struct Entity {
    const char* name;
    char value;
};
constexpr Entity kEntities[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};

// A character reference "#123" or "#x7B" (without '&' and ';'); false when it names no
// character.
bool ParseReference(const std::string& name, std::uint32_t& code) {
    // name[0] is the '#', so a hexadecimal 'x' sits at index 1. The digits of "#x7B" start at 2
    // and those of "#123" at 1, and "#" or "#x" alone has no digits and fails.
    const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
    const size_t first = hex ? 2 : 1;
    if (name.size() <= first) return false;
    std::uint64_t value = 0;
    for (size_t i = first; i < name.size(); ++i) {
        const unsigned char ch = static_cast<unsigned char>(name[i]);
        int digit = -1;
        if (std::isdigit(ch)) {
            digit = ch - '0';
        } else if (hex && std::isxdigit(ch)) {
            digit = std::tolower(ch) - 'a' + 10;
        }
        if (digit < 0) return false;
        value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
        // Checking after each digit keeps value below 16 times 0x10FFFF plus 16, so a long run of
        // digits fails instead of wrapping.
        if (value > 0x10FFFF) return false;
    }
    // A surrogate half names no character on its own.
    if (value >= 0xD800 && value <= 0xDFFF) return false;
    code = static_cast<std::uint32_t>(value);
    return true;
}

}  // namespace

namespace AttributeText {

bool Decode(const char* raw, std::string& out, std::string& why) {
    out.clear();
    for (const char* p = raw; *p != '\0'; ++p) {
        const unsigned char ch = static_cast<unsigned char>(*p);
        // Bytes from 0x80 up pass this test and are copied unchanged, so multi-byte UTF-8 input
        // survives as is.
        if (ch < 0x20 && !AllowedControl(ch)) {
            why = "control character " + Hex(ch);
            return false;
        }
        if (ch != '&') {
            out += static_cast<char>(ch);
            continue;
        }
        // The entity name runs to ';'; letters, digits and '#' only.
        const char* q = p + 1;
        while (*q != '\0' && (std::isalnum(static_cast<unsigned char>(*q)) || *q == '#')) ++q;
        const std::string name(p + 1, q);
        bool known = false;
        for (const Entity& e : kEntities) known = known || name == e.name;
        const bool reference = !name.empty() && name[0] == '#';
        // For example, "a & b" gives an empty name that ends at ' ', so it gets the bare '&'
        // message, while "&amp b" names a known entity and gets the missing ';' message.
        if (*q != ';') {
            if (known || reference) {
                why = "entity '&" + name + "' without ';'";
            } else {
                why = "a bare '&' (written as &amp; it stays an '&')";
            }
            return false;
        }
        if (reference) {
            std::uint32_t code = 0;
            if (!ParseReference(name, code)) {
                why = "character reference '&" + name + ";' names no character";
                return false;
            }
            // NUL is tested before the control-character check so that it gets a message of its
            // own.
            if (code == 0) {
                why = "character reference '&" + name + ";' is NUL";
                return false;
            }
            if (code < 0x20 && !AllowedControl(code)) {
                why = "character reference '&" + name + ";' is control character " + Hex(code);
                return false;
            }
            AppendUtf8(code, out);
        } else if (known) {
            for (const Entity& e : kEntities) {
                if (name == e.name) out += e.value;
            }
        } else {
            why = "unknown entity '&" + name + ";'";
            return false;
        }
        // Moves past the name, and the loop's ++p then steps over the ';'.
        p = q;
    }
    return true;
}

}  // namespace AttributeText
