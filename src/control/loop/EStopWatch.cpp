// The loop's own side of the e-stop supervision.
#include "control/loop/EStopWatch.h"

#include "hardware/HardwareProtocol.h"

#include <algorithm>
#include <iterator>

const bool* EStopWatch::ReadInputsOver(const bool* base, Hardware::HardwareProtocol& hw) {
    // The protocol fills only the inputs it has; the others keep the values of base.
    std::copy(base, base + DataTypes::RobotState::maxIOs, std::begin(inputs));
    hw.GetDigitalIORail(inputs);
    return inputs;
}
