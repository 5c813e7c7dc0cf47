/*
 * Hands callback receivers to the controller: variable changes, interpreter results and received
 * CAN frames.
 */
#include "control/commands/EventService.h"

#include "PortInterpreters.h"
#include "control/commands/RobotMaster.h"

#include <type_traits>
#include <utility>

namespace Control {

void EventService::SetVariableReceiver(VariableReceiver receiver) {
    // The receiver is moved in and replaces any earlier one.
    ProgramsOf(rm).Memory().changeCallback = std::move(receiver);
}

void EventService::SetResultReceiver(ResultReceiver receiver) {
    static_assert(std::is_same<ResultReceiver, IPO::ResultCallback>::value, "result receivers differ");
    // The same receiver is copied into all three interpreters.
    for (Interpreter which : {Interpreter::Main, Interpreter::Logic, Interpreter::MoveTo}) {
        IpoOf(rm, which).SetResultCallback(receiver);
    }
}

bool EventService::SetCanFrameReceiver(CanFrameReceiver receiver) {
    static_assert(std::is_same<CanFrameReceiver, CANReceiveFunction>::value, "CAN receivers differ");
    Hardware::HardwareProtocol* hw = rm.CommandSide().Devices().hardware.get();
    // Without a hardware protocol nothing is stored, and false is returned.
    if (hw == nullptr) return false;
    hw->GetCANInterface().bridgeCallback.store(receiver);
    return true;
}

}  // namespace Control
