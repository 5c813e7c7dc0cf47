/*
 * Reads, runs and writes a loop command that repeats its body either a set number of times or
 * until a condition holds. ReadXML chooses the mode from the "Mode" attribute, stores the count or
 * the condition text, and sets valid. Each call to Interpolate returns bodySuccessor to run the
 * body once more, or nextSuccessor to leave the loop. The counter and firstCycle flag carry the
 * loop's progress from call to call, and both are reset on exit so that a later entry starts from
 * zero. ToString and WriteXML render the same fields back, with the mode strings ReadXML expects.
 */
#include "program/CommandLoop.h"

#include "ElementWriter.h"
#include "NumberAttribute.h"
#include "core/LogSingleton.h"

#include <tinyxml2.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>

CommandLoop::CommandLoop() {
    className = "CommandLoop";
    commandType = CMD_LOGIC;
}

// Times is required in "Count" mode. A wrongly typed value is reported by attribute name, and a
// missing one is refused through the negative check below.
void CommandLoop::ReadXML(tinyxml2::XMLElement* element, bool /*quiet*/) {
    // The loop always logs its line, quiet or not.
    LogSingleton* log = LogSingleton::instance();
    try {
        const int nr = element->IntAttribute("Nr", 0);
        const char* modeText = element->Attribute("Mode");
        if (modeText == nullptr) {
            valid = false;
            log->addError("Could not read CommandLoop, incomplete arguments");
            return;
        }
        if (std::strcmp(modeText, "Count") == 0) {
            mode = ModeCounting;
            int value = -1;
            const tinyxml2::XMLError read = NumberAttribute::Query(*element, "Times", &value);
            if (read == tinyxml2::XML_WRONG_ATTRIBUTE_TYPE) {
                valid = false;
                log->addError(std::string("Could not read CommandLoop: ") + XMLAttribParseException("Times").what());
                return;
            }
            // A missing or unreadable Times becomes -1, so the range check below refuses it and
            // logs the value.
            if (read != tinyxml2::XML_SUCCESS) {
                value = -1;
            }
            // Zero passes this check, and the first call of Interpolate then leaves the loop at
            // once without running the body.
            if (value < 0) {
                valid = false;
                log->addFormat("   Nr. %d: ERROR Loop counting: %d iterations", nr, value);
                return;
            }
            times = value;
            valid = true;
            log->addFormat("   Nr. %d: Loop counting: %d iterations", nr, times);
        } else if (std::strcmp(modeText, "DIn") == 0) {
            const char* text = element->Attribute("Condition");
            if (text == nullptr) {
                valid = false;
                log->addError("Could not read CommandLoop, incomplete arguments");
                return;
            }
            mode = ModeCondition;
            condition = text;
            valid = true;
            log->addFormat("   Nr. %d: Loop conditional: %s", nr, condition.c_str());
        } else {
            valid = false;
            log->addFormat("   Nr. %d: ERROR unknown loop mode: %s", nr, modeText);
        }
    } catch (const std::exception&) {
        valid = false;
        log->addError("Error: could not read Loop command...");
    }
}

// In counting mode the check comes before the increment, so the body runs exactly Times times.
// With Times = 2, calls 1 and 2 raise counter to 1 and 2 and return bodySuccessor. Call 3 finds 2
// >= 2, resets the state and returns nextSuccessor.
int CommandLoop::Interpolate(int /*cycleMs*/, float /*overridePercent*/, DataTypes::RobotState* state) {
    if (firstCycle) {
        firstCycle = false;
        counter = 0;
    }
    if (mode == ModeCounting) {
        if (counter >= times) {
            counter = 0;
            firstCycle = true;
            return nextSuccessor;
        }
        ++counter;
        return bodySuccessor;
    }
    // The loop runs until the condition holds. It is tested before each pass, so a condition that
    // is already true on entry skips the body entirely.
    conditionParser.SetExpression(condition);
    if (conditionParser.GetCurrentResult(memory, state)) {
        counter = 0;
        firstCycle = true;
        return nextSuccessor;
    }
    return bodySuccessor;
}

std::string CommandLoop::ToString() {
    char line[1024];
    if (mode == ModeCounting) {
        std::snprintf(line, sizeof(line), "Command Loop counting to %d - Pre: %d - Succ: %d %d %d", times,
                      predecessor, nextSuccessor, bodySuccessor, elseSuccessor);
    } else {
        std::snprintf(line, sizeof(line), "Command Loop condition %s - Pre: %d - Succ: %d %d %d", condition.c_str(),
                      predecessor, nextSuccessor, bodySuccessor, elseSuccessor);
    }
    return line;
}

// The mode strings written here match the ones ReadXML compares. A null stream writes nothing.
void CommandLoop::WriteXML(std::ofstream* out, int /*commandCount*/) {
    if (out == nullptr) {
        return;
    }
    ElementWriter::Line line(*out, "Loop", *this);
    if (mode == ModeCounting) {
        line.Raw("Mode", "Count").Int("Times", times);
    } else {
        line.Raw("Mode", "DIn").Text("Condition", condition);
    }
    line.End(*this);
}
