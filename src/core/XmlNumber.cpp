/*
 * Reads numbers from XML attribute text strictly and writes them back as short text that reads
 * back exactly. Query tells a missing attribute from text that is not a number and from a value
 * out of range or not finite. ReadFinite and ReadInteger reduce that to a bool. FileNumbers stays
 * silent on a missing attribute but logs an unusable value, records its reason and puts the
 * program into OPMODE_SERIOUS_FAILURE.
 */
#include "core/XmlNumber.h"

#include "core/LogSingleton.h"

#include <tinyxml2.h>

#include <charconv>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <string_view>
#include <system_error>
#include <utility>

namespace XmlNumber {

namespace {

// The attribute's text without the blanks around it; a leading '+' is dropped when a digit or
// point follows (from_chars takes no sign of its own but '-').
std::string_view Trimmed(const char* text) {
    std::string_view t(text);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front())) != 0) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back())) != 0) t.remove_suffix(1);
    // The '+' is dropped only before a digit or a point, so " +1.5 " becomes "1.5", while "+"
    // alone or "+-1" keeps its sign and then fails to parse.
    if (t.size() > 1 && t.front() == '+' && (std::isdigit(static_cast<unsigned char>(t[1])) != 0 || t[1] == '.')) {
        t.remove_prefix(1);
    }
    return t;
}

template <typename T>
Status ParseFloating(const char* text, T& value) {
    const std::string_view t = Trimmed(text);
    T read{};
    const std::from_chars_result r = std::from_chars(t.data(), t.data() + t.size(), read);
    // The whole trimmed text must be consumed, so "1.5x" and an empty attribute give NotNumber.
    // "1e999" is fully consumed but out of range, and "inf" or "nan" parse but are not finite;
    // both give NotFinite.
    if (r.ptr != t.data() + t.size() || t.empty()) return Status::NotNumber;
    // Out of range: beyond the type's largest value (or below its smallest), never usable.
    if (r.ec != std::errc() || !std::isfinite(read)) return Status::NotFinite;
    // The caller's variable is written only on success, so on any failure it keeps its default.
    value = read;
    return Status::Finite;
}

template <typename T>
Status QueryAs(const tinyxml2::XMLElement& element, const char* name, T& value) {
    const char* text = element.Attribute(name);
    if (text == nullptr) return Status::Missing;
    return Parse(text, value);
}

// Plain decimals ("0.0003", "16777216") read best; only values whose plain form runs
// long (tiny or huge magnitudes) take the exponent form. Both read back exactly.
constexpr std::ptrdiff_t kLongestPlain = 16;

template <typename T>
std::string Shortest(T value) {
    char text[400];  // the plain form of any double
    // Fixed notation is tried first and kept when it is at most 16 characters. For example, 1e-10
    // stays "0.0000000001" with 12 characters. 1e-20 needs 22 characters and falls back to the
    // shortest general form, "1e-20".
    std::to_chars_result written = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed);
    if (written.ec != std::errc() || written.ptr - text > kLongestPlain) {
        written = std::to_chars(text, text + sizeof(text), value);
    }
    return std::string(text, written.ptr);
}

}  // namespace

std::string Text(float value) { return Shortest(value); }

std::string Text(double value) { return Shortest(value); }

Status Parse(const char* text, float& value) { return ParseFloating(text, value); }

Status Parse(const char* text, double& value) { return ParseFloating(text, value); }

Status Parse(const char* text, int& value) {
    const std::string_view t = Trimmed(text);
    int read = 0;
    const std::from_chars_result r = std::from_chars(t.data(), t.data() + t.size(), read, 10);
    // Only base-10 whole numbers are accepted. "1.5" and values beyond int's range such as
    // "99999999999" give NotNumber. Success is reported as Status::Finite, like the floating
    // types.
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) return Status::NotNumber;
    value = read;
    return Status::Finite;
}

Status Query(const tinyxml2::XMLElement& element, const char* name, float& value) {
    return QueryAs(element, name, value);
}

Status Query(const tinyxml2::XMLElement& element, const char* name, double& value) {
    return QueryAs(element, name, value);
}

Status Query(const tinyxml2::XMLElement& element, const char* name, int& value) {
    return QueryAs(element, name, value);
}

bool ReadFinite(const tinyxml2::XMLElement& element, const char* name, float& value) {
    return Query(element, name, value) == Status::Finite;
}

bool ReadFinite(const tinyxml2::XMLElement& element, const char* name, double& value) {
    return Query(element, name, value) == Status::Finite;
}

bool ReadInteger(const tinyxml2::XMLElement& element, const char* name, int& value) {
    return Query(element, name, value) == Status::Finite;
}

std::string UnusableLine(const std::string& owner, const std::string& file, const tinyxml2::XMLElement& element,
                         const char* name, const char* why) {
    const char* text = element.Attribute(name);
    // A missing attribute yields an empty line, which ReportUnusable and FileNumbers take as
    // nothing to log.
    if (text == nullptr) return {};
    return owner + ": attribute \"" + name + "\" in line \"" + element.Name() + "\" of " + file + " " + why +
           ": \"" + text + "\"";
}

void ReportUnusable(const std::string& owner, const std::string& file, const tinyxml2::XMLElement& element,
                    const char* name, const char* why) {
    const std::string line = UnusableLine(owner, file, element, name, why);
    if (!line.empty()) LogSingleton::instance()->addError(line);
}

FileNumbers::FileNumbers(std::string ownerName, std::string fileWords, std::string reason)
    : owner(std::move(ownerName)), file(std::move(fileWords)), notValidReason(std::move(reason)) {}

// A null element reads as missing: false with no report.
bool FileNumbers::Read(const tinyxml2::XMLElement* element, const char* name, float& value) const {
    return element != nullptr && Report(Query(*element, name, value), *element, name);
}

bool FileNumbers::Read(const tinyxml2::XMLElement* element, const char* name, double& value) const {
    return element != nullptr && Report(Query(*element, name, value), *element, name);
}

bool FileNumbers::Read(const tinyxml2::XMLElement* element, const char* name, int& value) const {
    if (element == nullptr) return false;
    const Status status = Query(*element, name, value);
    // A missing attribute returns false silently. Any other failure is logged and records the
    // reason and line, then sets OPMODE_SERIOUS_FAILURE, as Report does, but with whole-number
    // wording.
    if (status == Status::Finite || status == Status::Missing) return status == Status::Finite;
    const std::string line = UnusableLine(owner, file, *element, name, "is not a whole number");
    if (!line.empty()) LogSingleton::instance()->addError(line);
    LogSingleton::instance()->set_seriousFailReason(notValidReason, line);
    LogSingleton::instance()->set_opMode(OPMODE_SERIOUS_FAILURE);
    return false;
}

// Status::Finite is the only success. Missing returns false without a report, and NotNumber and
// NotFinite are both reported as not finite.
bool FileNumbers::Report(Status status, const tinyxml2::XMLElement& element, const char* name) const {
    if (status == Status::Finite) return true;
    if (status == Status::Missing) return false;
    const std::string line = UnusableLine(owner, file, element, name, "is not a finite number");
    if (!line.empty()) LogSingleton::instance()->addError(line);
    LogSingleton::instance()->set_seriousFailReason(notValidReason, line);
    LogSingleton::instance()->set_opMode(OPMODE_SERIOUS_FAILURE);
    return false;
}

}  // namespace XmlNumber
