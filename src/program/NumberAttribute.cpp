/*
 * Parses attribute text strictly into a float, a list of floats, an int or a bool, and wraps these
 * parsers as tinyxml2-style queries and as readers that throw. A query looks the attribute up,
 * hands its text to one parser, and returns one code for a missing attribute and another for a
 * refused text. Optional and ReadInt turn those codes into a fallback or an exception. Every
 * parser writes its output only after the whole text is accepted, so a caller can put the fallback
 * into the output before the call.
 */
#include "NumberAttribute.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The blanks sscanf skips before a number (C locale), and that may follow one.
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Also true for an empty text, so a number with nothing after it passes.
bool OnlyBlanks(const char* p) {
    while (Blank(*p)) ++p;
    return *p == '\0';
}

template <typename T>
tinyxml2::XMLError QueryWith(const tinyxml2::XMLElement& element, const char* name, T* value,
                             bool (*parse)(const char*, T*)) {
    const char* text = element.Attribute(name);
    // The output is not touched here, so a value the caller set beforehand survives a missing
    // attribute.
    if (text == nullptr) return tinyxml2::XML_NO_ATTRIBUTE;
    return parse(text, value) ? tinyxml2::XML_SUCCESS : tinyxml2::XML_WRONG_ATTRIBUTE_TYPE;
}

template <typename T>
T Optional(const tinyxml2::XMLElement& element, const char* name, T fallback) {
    T value = fallback;
    // Only a present but unreadable text throws. On XML_NO_ATTRIBUTE, value still holds fallback,
    // because neither QueryWith nor a failing parser writes it.
    if (NumberAttribute::Query(element, name, &value) == tinyxml2::XML_WRONG_ATTRIBUTE_TYPE) {
        throw XMLAttribParseException(name);
    }
    return value;
}

}  // namespace

namespace NumberAttribute {

bool ParseFloat(const char* text, float* value) {
    // strtof reads what sscanf("%f") reads, to the same value; only the rest is checked.
    char* end = nullptr;
    const float read = std::strtof(text, &end);
    // end == text means nothing was read, as with "" or "abc". "1.5x" reads 1.5 but leaves "x", so
    // it is refused.
    if (end == text || !OnlyBlanks(end)) return false;
    *value = read;
    return true;
}

bool ParseFloats(const char* text, float* values, int count) {
    // Numbers land here first, so values stays untouched when a later one fails; the 16 slots are
    // why count is bounded.
    float read[16];
    if (count < 0 || count > 16) return false;
    const char* p = text;
    for (int i = 0; i < count; ++i) {
        char* end = nullptr;
        read[i] = std::strtof(p, &end);
        // strtof skips leading blanks itself, which is how the blanks between numbers are taken.
        // "1 2" with count 3 fails here at the third number.
        if (end == p) return false;
        p = end;
    }
    // With count 0 the loop reads nothing, so only an all-blank text is accepted.
    if (!OnlyBlanks(p)) return false;
    std::copy(read, read + count, values);
    return true;
}

bool ParseInt(const char* text, int* value) {
    const char* p = text;
    while (Blank(*p)) ++p;
    char* end = nullptr;
    errno = 0;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        // Digits must follow the prefix; strtoull would take "0x" alone as 0.
        if (std::strchr("0123456789abcdefABCDEF", p[2]) == nullptr || p[2] == '\0') return false;
        const unsigned long long wide = std::strtoull(p, &end, 16);
        // "0x80000000" passes this test and gives INT32_MIN through the 32-bit cast below.
        if (errno == ERANGE || wide > UINT32_MAX || !OnlyBlanks(end)) return false;
        *value = static_cast<int>(static_cast<std::uint32_t>(wide));
        return true;
    }
    const long long wide = std::strtoll(p, &end, 10);
    // Reading into a long long lets "2147483648" be seen as out of range instead of wrapping.
    if (end == p || errno == ERANGE || wide < INT32_MIN || wide > INT32_MAX || !OnlyBlanks(end)) return false;
    *value = static_cast<int>(wide);
    return true;
}

bool ParseBool(const char* text, bool* value) {
    int number = 0;
    // ParseInt is tried first, so " 1 " and "0x0" are accepted with blanks around them. The words
    // must match exactly, so " true" is refused.
    if (ParseInt(text, &number)) {
        *value = number != 0;
        return true;
    }
    for (const char* word : {"true", "True", "TRUE"}) {
        if (std::strcmp(text, word) == 0) {
            *value = true;
            return true;
        }
    }
    for (const char* word : {"false", "False", "FALSE"}) {
        if (std::strcmp(text, word) == 0) {
            *value = false;
            return true;
        }
    }
    return false;
}

tinyxml2::XMLError Query(const tinyxml2::XMLElement& element, const char* name, float* value) {
    return QueryWith(element, name, value, &ParseFloat);
}

tinyxml2::XMLError Query(const tinyxml2::XMLElement& element, const char* name, int* value) {
    return QueryWith(element, name, value, &ParseInt);
}

tinyxml2::XMLError Query(const tinyxml2::XMLElement& element, const char* name, bool* value) {
    return QueryWith(element, name, value, &ParseBool);
}

float Float(const tinyxml2::XMLElement& element, const char* name, float fallback) {
    return Optional(element, name, fallback);
}

int Int(const tinyxml2::XMLElement& element, const char* name, int fallback) {
    return Optional(element, name, fallback);
}

float Positive(const tinyxml2::XMLElement& element, const char* name, float fallback) {
    const float value = Optional(element, name, fallback);
    // The negated test also refuses NaN. A missing attribute is checked through its fallback, so a
    // fallback of 0 throws.
    if (!(value > 0.0f)) throw XMLException(std::string("Attribute '") + name + "' must be above 0");
    return value;
}

int ReadInt(const tinyxml2::XMLElement& element, const std::string& name) {
    int value = 0;
    const tinyxml2::XMLError result = Query(element, name.c_str(), &value);
    if (result == tinyxml2::XML_NO_ATTRIBUTE) throw XMLAttribNotFoundException(name);
    // Any result other than success, after the missing case, counts as a parse failure.
    if (result != tinyxml2::XML_SUCCESS) throw XMLAttribParseException(name);
    return value;
}

}  // namespace NumberAttribute
