#pragma once

// Number attributes of program elements, read whole. tinyxml2 reads the leading number
// of a text and drops the rest ("1.5x" is 1.5, "2.5" as an int is 2) and gives a default
// for a text that is no number at all ("abc", ""); a save would then write that number
// instead of what the file said, and a joint target would quietly move. These readers
// take a value only when the whole text is one, and refuse it otherwise.

#include "core/LogSingleton.h"
#include "program/Command.h"

#include <tinyxml2.h>

#include <string>

namespace NumberAttribute {

// The whole text, blanks around it allowed, is a number as tinyxml2 reads it ("nan" and
// "inf" included; the commands decide whether they can use them). value is unchanged
// when false.
bool ParseFloat(const char* text, float* value);
// count numbers as ParseFloat reads them, one after the other (blanks between them as
// sscanf("%f %f ...") takes them), and nothing but blanks after the last. values is
// unchanged when false.
bool ParseFloats(const char* text, float* values, int count);
// A decimal inside the int range, or a hexadecimal "0x..." of at most 32 bits (read as
// tinyxml2 does, so "0xFFFFFFFF" is -1); tinyxml2 would cut a wider one to 32 bits
// ("4294967299" reads as 3).
bool ParseInt(const char* text, int* value);
// ParseInt, or "true"/"True"/"TRUE"/"false"/"False"/"FALSE" (an int is true when not 0).
bool ParseBool(const char* text, bool* value);

// As XMLElement::Query...Attribute: XML_NO_ATTRIBUTE, XML_WRONG_ATTRIBUTE_TYPE (value
// unchanged) or XML_SUCCESS.
tinyxml2::XMLError Query(const tinyxml2::XMLElement& element, const char* name, float* value);
tinyxml2::XMLError Query(const tinyxml2::XMLElement& element, const char* name, int* value);
tinyxml2::XMLError Query(const tinyxml2::XMLElement& element, const char* name, bool* value);

// An optional attribute: the fallback when missing, XMLAttribParseException naming it when
// present but no number of the type.
float Float(const tinyxml2::XMLElement& element, const char* name, float fallback);
int Int(const tinyxml2::XMLElement& element, const char* name, int fallback);
// Float for a value that must be above 0 (a move's "acc": at 0 the planner has no ramp and
// the start would fail); XMLException "Attribute '<name>' must be above 0" otherwise.
float Positive(const tinyxml2::XMLElement& element, const char* name, float fallback);

// A required attribute: XMLAttribNotFoundException when missing, XMLAttribParseException
// when no number of the type.
int ReadInt(const tinyxml2::XMLElement& element, const std::string& name);

// Runs read, which reads a command's numbers with the readers above. An attribute that
// does not read makes the command invalid with the error line "Could not read <class>:
// <reason>" (the loader's refusal quotes it) and gives false.
template <typename Read>
bool ReadAll(Command& command, Read read) {
    try {
        read();
        return true;
    } catch (const XMLException& ex) {
        command.valid = false;
        LogSingleton::instance()->addError("Could not read " + command.className + ": " + ex.what());
        return false;
    }
}

}  // namespace NumberAttribute
