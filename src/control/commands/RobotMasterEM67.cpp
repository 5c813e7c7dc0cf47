// RobotMaster as the EM67 hand-shake's link to the master's program and output commands.
#include "RobotMasterCommands.h"

void RobotMaster::EM67Link::StartProgram(CallerSide side) {
    // Answered by the interpreter's state; a refusal's line is in the log.
    (void)master.StartProgram(side);
}

void RobotMaster::EM67Link::StopMoveTo(IPO::StopReason reason) { master.StopMoveTo(reason); }

Control::CommandResult RobotMaster::EM67Link::StartMainUnlessEStop(const char* request) {
    return master.StartUnlessEStop(master.core.Interpreters().mainIpo, request);
}

void RobotMaster::EM67Link::ErrorStateProgram(IPO::StopReason reason) { master.ErrorStateProgram(reason, false, ""); }

void RobotMaster::EM67Link::SetOutput(int channel, bool on, CallerSide side) {
    if (side == CallerSide::Loop) {
        master.SetManualDOut(channel, on, Caller::Loop);
    } else {
        (void)master.SetManualDOut(channel, on);
    }
}
