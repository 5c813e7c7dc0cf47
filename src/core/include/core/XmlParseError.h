#pragma once

// What tinyxml2 says about a file it could not parse, for the log line that names the file:
// "line 7: XML_ERROR_MISMATCHED_ELEMENT (XMLElement name=Joint2)". Whoever fixes the file
// needs the line and the reason, not only that it failed.

#include <string>

namespace tinyxml2 {
class XMLDocument;
}

namespace XmlParseError {

// The parser's line and reason of doc's last error; "" when doc has none.
std::string Describe(const tinyxml2::XMLDocument& doc);

// path, then ", " and Describe(doc) when doc has an error.
std::string FileAndReason(const std::string& path, const tinyxml2::XMLDocument& doc);

}  // namespace XmlParseError
