#pragma once

// The loop's own copies of the settings other threads write: the PLC interface, the brake
// and e-stop settings, the on-error output states and the external axes. Each is taken
// whole when it changed and no writer is busy; the loop never waits for a writer (loop
// thread only).

#include "control/loop/ChangeCounted.h"
#include "control/port/ControlTypes.h"
#include "control/loop/LoopCopies.h"
#include "control/loop/OutputTargets.h"
#include "core/LogSingleton.h"
#include "core/RobotState.h"

#include <cstdint>

class SafetyLatch;

class LoopSettingsCopies {
public:
    LoopSettingsCopies();

    // Takes what changed. True when the monitored e-stop input changed (it is to be read
    // afresh). While latched the input that latched stays monitored (only its closed
    // reading releases); a new one is taken after the release.
    bool Refresh(ChangeCounted<BrakeSettings>::LoopSide brakeSettings,
                 ChangeCounted<DOutTargetList>::LoopSide doutOnError, const LoopListSources& lists,
                 const SafetyLatch& safety);

    const PLCInterfaceNumbers& Plc() const { return plc; }
    const BrakeSettings& Brake() const { return brake; }
    const ExternalAxesLoopCopy& Axes() const { return axes; }
    // The on-error states are loaded (else a Refresh is due first).
    bool DoutOnErrorLoaded() const { return doutOnErrorLoaded; }
    DOutTargetState DoutOnError(int n) const { return doutOnError[n]; }

private:
    PLCInterfaceNumbers plc;
    std::uint32_t plcSeen = 0;
    bool plcLoaded = false;
    BrakeSettings brake;
    std::uint32_t brakeSeen = 0;
    bool brakeLoaded = false;
    // A new e-stop input asked for while latched waits until the release.
    bool eStopChannelDeferred = false;
    DOutTargetState doutOnError[DataTypes::RobotState::maxIOs];
    std::uint32_t doutOnErrorSeen = 0;
    bool doutOnErrorLoaded = false;
    ExternalAxesLoopCopy axes;
};
