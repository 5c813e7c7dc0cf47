/*
 * Converts DOutTargetState to and from its text form; reading ignores case, and any unknown text
 * becomes DOutNoChange.
 */
#include "control/port/ControlTypes.h"

#include <algorithm>
#include <cctype>

std::string DOutTargetStateToString(DOutTargetState state) {
    switch (state) {
        case DOutTrue: return "True";
        case DOutFalse: return "False";
        default: return "NoChange";
    }
}

// Lowercases a by-value copy, so "TRUE" and "True" both give DOutTrue and the caller's string
// stays unchanged.
DOutTargetState DOutTargetStateFromString(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (text == "true") return DOutTrue;
    if (text == "false") return DOutFalse;
    return DOutNoChange;
}
