/*
 * Reads, writes and runs a wait step of a robot program, either a fixed time or a named condition.
 * ReadXML turns the "Seconds" attribute into whole milliseconds through WaitMilliseconds. WriteXML
 * turns them back into text through SecondsText, which checks that its text reads back to the same
 * count, so a save and reload keeps the value. Interpolate is called once per control cycle and
 * adds the cycle time to elapsed. It returns nextSuccessor once the time has passed or the
 * condition holds, and ResultNotFinished until then.
 */
#include "program/CommandWait.h"

#include "ElementWriter.h"
#include "NumberAttribute.h"
#include "core/LogSingleton.h"

#include <tinyxml2.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

CommandWait::CommandWait() {
    className = "CommandWait";
    combinable = false;
}

// A value no greater than its integer reading takes the integer path: seconds 2.0 with
// wholeSeconds 2 gives 2000 exactly. Seconds 2.5 with wholeSeconds 2 is greater, so 2500.0f is
// truncated to 2500.
std::int32_t CommandWait::WaitMilliseconds(float seconds, int wholeSeconds) {
    // In float, as the value was read: 0.7 s gives 700 ms, not 699.
    const double ms = seconds <= static_cast<float>(wholeSeconds)
                          ? static_cast<double>(wholeSeconds) * 1000.0
                          : std::trunc(static_cast<double>(seconds * 1000.0f));
    // The clamp sends a negative wait to 0 and saturates a huge one at INT32_MAX. For example,
    // seconds -1.5 with wholeSeconds -1 gives -1000, which becomes 0.
    return static_cast<std::int32_t>(std::clamp(ms, 0.0, static_cast<double>(INT32_MAX)));
}

std::string CommandWait::SecondsText(std::int32_t milliseconds) {
    // A negative count is written as 0.
    const std::int32_t ms = std::max<std::int32_t>(milliseconds, 0);
    char text[32];
    // A whole number of seconds is written without a fraction: 3000 ms gives "3".
    if (ms % 1000 == 0) {
        std::snprintf(text, sizeof(text), "%ld", static_cast<long>(ms / 1000));
        return text;
    }
    // Read back as the reader does: "0.251" is 0.250999... as a float and would come back
    // as 250 ms; half a millisecond more ("0.2515") truncates to the intended value.
    const auto readsBack = [ms](const char* candidate) {
        float seconds = 0.0f;
        int whole = 0;
        tinyxml2::XMLUtil::ToFloat(candidate, &seconds);
        tinyxml2::XMLUtil::ToInt(candidate, &whole);
        // Parses the candidate both as a float and as an int, and compares the WaitMilliseconds of
        // the pair with ms.
        return WaitMilliseconds(seconds, whole) == ms;
    };
    // Always three decimals: 1250 ms gives "1.250" and 7 ms gives "0.007".
    std::snprintf(text, sizeof(text), "%ld.%03ld", static_cast<long>(ms / 1000), static_cast<long>(ms % 1000));
    if (readsBack(text)) {
        return text;
    }
    // One byte more than text, for the appended digit.
    char nudged[sizeof(text) + 1];
    std::snprintf(nudged, sizeof(nudged), "%s5", text);
    // "0.251" becomes "0.2515". If even that does not read back, the plain three-decimal text is
    // kept.
    return readsBack(nudged) ? nudged : text;
}

// A null stream writes nothing. The commandCount argument is unused. A timed wait goes out through
// SecondsText, so that ReadXML rebuilds the same millisecond count.
void CommandWait::WriteXML(std::ofstream* out, int /*commandCount*/) {
    if (out == nullptr) {
        return;
    }
    ElementWriter::Line line(*out, "Wait", *this);
    if (waitType == WaitConditional) {
        line.Raw("Type", "Conditional").Text("Condition", condition);
    } else {
        line.Raw("Type", "Time").Raw("Seconds", SecondsText(waitTime).c_str());
    }
    line.End(*this);
}

// Type "Time" is checked first, and any Condition is then ignored. Any other type, a missing type,
// or "Conditional" without a Condition marks the command invalid and logs an error. On failure
// only valid changes; waitType and the stored values are left as they were.
void CommandWait::ReadXML(tinyxml2::XMLElement* element, bool quiet) {
    LogSingleton* log = LogSingleton::instance();
    const int nr = element->IntAttribute("Nr", 0);
    const char* type = element->Attribute("Type");
    if (type != nullptr && std::strcmp(type, "Time") == 0) {
        float seconds = 0.0f;
        int wholeSeconds = 0;
        // Missing: no wait. Present, it must be one finite number as a whole.
        const tinyxml2::XMLError read = NumberAttribute::Query(*element, "Seconds", &seconds);
        // The same attribute is read a second time as an int. When that read fails, 0 is used,
        // which sends any positive seconds value down the float path of WaitMilliseconds.
        if (NumberAttribute::Query(*element, "Seconds", &wholeSeconds) != tinyxml2::XML_SUCCESS) {
            wholeSeconds = 0;
        }
        // Only a wrongly typed or a non-finite value is refused; other query results go on with
        // seconds as read.
        if (read == tinyxml2::XML_WRONG_ATTRIBUTE_TYPE || !std::isfinite(seconds)) {
            valid = false;
            char line[256];
            std::snprintf(line, sizeof(line), "Could not read CommandWait, invalid \"Seconds\": %s",
                          element->Attribute("Seconds"));
            log->addError(line);
            return;
        }
        waitType = WaitTime;
        waitTime = WaitMilliseconds(seconds, wholeSeconds);
        valid = true;
        if (!quiet) {
            log->addFormat("   Nr. %d: Wait %ld ms", nr, static_cast<long>(waitTime));
        }
        return;
    }
    const char* text = element->Attribute("Condition");
    if (type == nullptr || std::strcmp(type, "Conditional") != 0 || text == nullptr) {
        valid = false;
        log->addError("Could not read CommandWait, incomplete arguments");
        return;
    }
    waitType = WaitConditional;
    condition = text;
    valid = true;
    if (!quiet) {
        log->addFormat("   Nr. %d: Wait conditional: %s", nr, condition.c_str());
    }
}

// cycleMs below zero counts as 0, and overridePercent is ignored. A timed wait ends on the first
// cycle whose running sum exceeds waitTime. With waitTime 100 and 40 ms cycles, the sums 40 and 80
// return ResultNotFinished and 120 returns nextSuccessor, so the wait lasts three cycles.
int CommandWait::Interpolate(int cycleMs, float /*overridePercent*/, DataTypes::RobotState* state) {
    if (firstCycle) {
        firstCycle = false;
        elapsed = 0;
    }
    // Summed in 64 bits: the count stays within int whatever the wait time and cycle.
    const long long next = static_cast<long long>(elapsed) + std::max(cycleMs, 0);

    if (waitType == WaitTime) {
        if (next > waitTime) {
            // Reset on finishing, so that the next run of the command starts counting from zero.
            elapsed = 0;
            firstCycle = true;
            return nextSuccessor;
        }
        // next is at most waitTime here, which fits in int.
        elapsed = static_cast<int>(next);
        return ResultNotFinished;
    }

    // conditionCheck tests the condition text against memory and the robot state on every cycle
    // until it holds.
    if (conditionCheck.Holds(condition, memory, state)) {
        elapsed = 0;
        firstCycle = true;
        return nextSuccessor;
    }
    // A conditional wait has no upper bound, so the count stops at INT_MAX.
    elapsed = static_cast<int>(std::min<long long>(next, INT_MAX));
    return ResultNotFinished;
}
