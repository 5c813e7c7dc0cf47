// The loop's own copies of the settings other threads write.
#include "control/loop/LoopSettingsCopies.h"

#include "control/loop/SafetyLatch.h"

#include <algorithm>

LoopSettingsCopies::LoopSettingsCopies() {
    for (DOutTargetState& s : doutOnError) s = DOutNoChange;
}

bool LoopSettingsCopies::Refresh(ChangeCounted<BrakeSettings>::LoopSide brakeSettings,
                                 ChangeCounted<DOutTargetList>::LoopSide doutOnErrorSettings,
                                 const LoopListSources& lists, const SafetyLatch& safety) {
    axes.Refresh(lists);

    // PLC-interface settings: taken whole when they changed, never waiting for a writer.
    LogSingleton* log = LogSingleton::instance();
    const std::uint32_t plcChange = log->get_plcInterfaceNrVersion();
    if (!plcLoaded || plcChange != plcSeen) {
        if (log->try_get_plcInterfaceNr(plc)) {
            plcSeen = plcChange;
            plcLoaded = true;
        }
    }

    // Brake and e-stop settings: taken whole when they changed and no writer is busy.
    bool eStopInputChanged = false;
    const std::uint32_t brakeChange = brakeSettings.Changes();
    if (!brakeLoaded || brakeChange != brakeSeen || (eStopChannelDeferred && !safety.IsLatched())) {
        BrakeSettings next;
        std::uint32_t seen = 0;
        if (brakeSettings.TryRead([&](const BrakeSettings& settings) { next = settings; }, &seen)) {
            eStopChannelDeferred = false;
            if (brakeLoaded && safety.IsLatched() && next.eStopDInChannel != brake.eStopDInChannel) {
                next.eStopDInChannel = brake.eStopDInChannel;
                eStopChannelDeferred = true;
            }
            eStopInputChanged = !brakeLoaded || next.eStopDInChannel != brake.eStopDInChannel;
            brake = next;
            brakeSeen = seen;
            brakeLoaded = true;
        }
    }

    // On-error output states: taken whole when they changed and no writer is busy.
    if (!doutOnErrorLoaded || doutOnErrorSettings.Changes() != doutOnErrorSeen) {
        const auto take = [&](const DOutTargetList& states) { std::copy(states.begin(), states.end(), doutOnError); };
        if (doutOnErrorSettings.TryRead(take, &doutOnErrorSeen)) doutOnErrorLoaded = true;
    }
    return eStopInputChanged;
}
