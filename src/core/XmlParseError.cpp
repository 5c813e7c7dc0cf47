#include "core/XmlParseError.h"

#include <tinyxml2.h>

#include <cstring>

namespace XmlParseError {

std::string Describe(const tinyxml2::XMLDocument& doc) {
    if (!doc.Error()) return "";
    std::string text = "line " + std::to_string(doc.ErrorLineNum()) + ": " + doc.ErrorName();
    // ErrorStr repeats name and line; only what it adds after them is kept ("XMLElement
    // name=Joint2", "filename=...").
    const char* full = doc.ErrorStr();
    const char* marker = full != nullptr ? std::strstr(full, "Line number=") : nullptr;
    const char* detail = marker != nullptr ? std::strstr(marker, ": ") : nullptr;
    if (detail != nullptr && detail[2] != '\0') text += std::string(" (") + (detail + 2) + ")";
    return text;
}

std::string FileAndReason(const std::string& path, const tinyxml2::XMLDocument& doc) {
    const std::string reason = Describe(doc);
    return reason.empty() ? path : path + ", " + reason;
}

}  // namespace XmlParseError
