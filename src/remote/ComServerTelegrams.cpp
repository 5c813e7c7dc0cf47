// Telegrams the server pushes to a client: the cyclic status with its companions, the
// configuration lines, server messages, interpreter events, variables, cloud state.

#include "core/LogSingleton.h"
#include "core/StringHelper.h"
#include "program/ProgramMemory.h"
#include "remote/ComServer.h"

#include <cstdio>
#include <stdexcept>

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

// Motion types 1 to 4 have their own names. Every other value, 0 and negatives included, reads as
// joint.
const char* ModeText(int mode) {
    switch (mode) {
        case 1: return "cartbase";
        case 2: return "carttool";
        case 3: return "platform";
        case 4: return "fsm";
        default: return "joint";
    }
}

// Bits 0..62 of 64 flags; the last one is not reported.
unsigned long long IoMask(const bool* flags) {
    unsigned long long mask = 0;
    // Example: flags 0 and 2 set give a mask of 5, and flag 63 never reaches the mask.
    for (int i = 0; i < 63; ++i) {
        if (flags[i]) mask |= 1ULL << i;
    }
    return mask;
}

const char* BoolText(bool value) { return value ? "True" : "False"; }

}  // namespace

// Replaces the whole snapshot under stateMutex. TemperaturePayload reads it under the same lock,
// and PublishData formats the status line from it.
void ComServer::SetCurrentPos(const DataTypes::RobotState& state) {
    std::lock_guard<std::mutex> lock(stateMutex);
    stateCopy = state;
}

// The status line has fixed slots: nine setpoint and nine actual joints, each group padded with
// seven zeros to sixteen; the position from pose(0..2, 3) with A, B, C; a zero platform; I/O as
// bit masks; nine currents padded with seven zeros; then the error text and sixteen codes. Text
// past 2048 bytes is cut by snprintf.
std::string ComServer::StatusPayload(const DataTypes::RobotState& s) const {
    const int mode = controller.status.GetMotionType();
    const int m = controller.status.GetMotionOperationMode();
    // Operation modes outside 0..2 are sent as -1, so 3 becomes -1.
    const int opMode = (m >= 0 && m <= 2) ? m : -1;
    const float* j = s.jointSet;
    const float* a = s.jointAct;
    const int* c = s.currents;
    const int* e = s.errorCodes;
    char buffer[2048];
    std::snprintf(
        buffer, sizeof(buffer),
        "STATUS MODE %s POSJOINTSETPOINT %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f 0.0 0.0 0.0 "
        "0.0 0.0 0.0 0.0 POSJOINTCURRENT %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f 0.0 0.0 0.0 "
        "0.0 0.0 0.0 0.0 POSCARTROBOT %1.1f %1.1f %1.1f %1.2f %1.2f %1.2f POSCARTPLATTFORM 0.0 0.0 0.0 "
        "OVERRIDE %1.1f DIN %llu DOUT %llu ESTOP %d SUPPLY %d CURRENTALL %d CURRENTJOINTS %d %d %d %d %d %d "
        "%d %d %d 0 0 0 0 0 0 0 ERROR %s %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d KINSTATE %d "
        "OPMODE %d",
        ModeText(mode), j[0], j[1], j[2], j[3], j[4], j[5], j[6], j[7], j[8], a[0], a[1], a[2], a[3], a[4],
        a[5], a[6], a[7], a[8], s.pose(0, 3), s.pose(1, 3), s.pose(2, 3), s.A, s.B, s.C, s.override,
        IoMask(s.DIn), IoMask(s.DOut), s.eStop, s.supply, s.currentAll, c[0], c[1], c[2], c[3], c[4], c[5],
        c[6], c[7], c[8], s.errorText.c_str(), e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7], e[8], e[9],
        e[10], e[11], e[12], e[13], e[14], e[15], s.kinState, opMode);
    return buffer;
}

// Does nothing while disconnected. The first call while configurationSent is false sends the
// configuration lines once. Every call sends the status line, and some cycles add one companion
// telegram. Any exception counts as a broken link: it is logged, the jog watchdog is set to -1,
// the connection is marked closed and Wake is called.
void ComServer::PublishData() {
    if (!connected.load()) return;
    try {
        if (!configurationSent) {
            configurationSent = true;
            PublishConfiguration();
        }
        SendPayload(MakePayload(StatusPayload(stateCopy)));
        // Run state, gripper, global signals and camera lines each go out once per status round,
        // at counts 4, 8, 12 and 16.
        switch (statusSubCycle) {
            case 4: PublishRunState(); break;
            case 8: PublishGripperState(); break;
            case 12: PublishGlobalSignals(); break;
            case 16: PublishCameraLines(); break;
            default: break;
        }
        if (infoSubCycle == 0) PublishOperationInfo();
        // The counter runs 0..20: at 19 the next value is 20, and since 20 > 19 it then resets to
        // 0, so a round is 21 status telegrams. The info counter below likewise runs 0..100, so
        // OPINFO goes out on every 101st call.
        statusSubCycle = statusSubCycle > 19 ? 0 : statusSubCycle + 1;
        infoSubCycle = infoSubCycle > 99 ? 0 : infoSubCycle + 1;
    } catch (...) {
        Log()->addError("ERROR: HVP-Server Write error");
        jogWatchdog.store(-1);
        connected.store(false);
        Wake();
    }
}

void ComServer::PublishRunState() {
    std::string name = "None";
    int count = 0;
    int point = -1;
    const Control::Interpreter main = Control::Interpreter::Main;
    controller.status.GetProgramInformation(main, &name, &count, &point);
    // running is 0 for a negative point, 2 while replay runs and 1 otherwise. With the defaults
    // left unfilled, the telegram reads RUNSTATE None 0 -1 0 followed by the replay mode.
    const int running = point < 0 ? 0 : (controller.status.IsReplayRunning(main) ? 2 : 1);
    const int replay = controller.status.GetReplayMode();
    char buffer[1200];
    std::snprintf(buffer, sizeof(buffer), "RUNSTATE %s %i %i %i %i", name.c_str(), count, point, running, replay);
    SendPayload(MakePayload(buffer));
}

void ComServer::PublishGripperState() {
    const float percent = controller.status.GetGripperPercent();
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "GRIPPERSTATE %.1f", percent);
    SendPayload(MakePayload(buffer));
}

void ComServer::PublishGlobalSignals() {
    unsigned long long low = 0, high = 0;
    const DataTypes::RobotState state = controller.status.GetRobotState();
    // Signals 0..63 fill the low mask bit for bit. Signals from 64 up to maxSignals-1 go into high
    // at bit i-64, so signal 65 sets bit 1 of high.
    for (int i = 0; i < 64; ++i) {
        if (state.GSig[i]) low |= 1ULL << i;
    }
    for (int i = 64; i < DataTypes::RobotState::maxSignals; ++i) {
        if (state.GSig[i]) high |= 1ULL << (i - 64);
    }
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "GSIG %llu %llu", low, high);
    SendPayload(MakePayload(buffer));
}

void ComServer::PublishCameraLines() {
    // Fetches new lines with cameraCursor and forwards each line object as it is, skipping null
    // lines, empty lines and lines that start with NUL.
    for (const Camera::CameraManager::HVPLine& line : Camera::CameraManager::Instance().TakeNewHVPLines(cameraCursor)) {
        if (line && !line->empty() && (*line)[0] != '\0') SendPayload(line);
    }
}

void ComServer::PublishOperationInfo() {
    // The duration's tick count is divided by 1,000,000 before it goes out as the last field.
    const long durationMs = static_cast<long>(controller.status.GetLastProgramDuration().count() / 1000000);
    char buffer[128];
    std::snprintf(buffer, sizeof(buffer), "OPINFO %i %i %i %i %i %li", Log()->GetSystemVar(SV_ProgramStarts),
                  Log()->GetSystemVar(SV_UpTimeComplete), Log()->GetSystemVar(SV_UpTimeEnabled),
                  Log()->GetSystemVar(SV_UpTimeMotion), Log()->GetSystemVar(SV_UpTimeLast), durationMs);
    SendPayload(MakePayload(buffer));
}

void ComServer::PublishConfiguration() {
    LogSingleton* log = Log();
    // The order is version, name/type/gripper, velocity setting, failure lines when in serious
    // failure, then the active state. Only the part of the robot type after its last slash is
    // sent.
    SendToClient("MESSAGE Belvanto Version " + log->get_softwareVersion());
    SendToClient("MESSAGE Configuration: \"" + log->get_robotName() + "\" Type: \"" +
                 StringHelper::SplitGetLast(log->get_robotType(), "/") + "\" Gripper: \"" +
                 log->get_robotGripper() + "\"");
    const int velocitySetting = controller.status.GetVelocitySetting();
    SendToClient("MESSAGE VelocitySetting: \"" + std::to_string(velocitySetting) + "\"");
    if (log->get_opMode() == OPMODE_SERIOUS_FAILURE) {
        SendToClient("MESSAGE Serious Failure " + log->get_seriousFailReason());
        // What to fix, for a client that connects after the failure was sent.
        for (const std::string& line : log->get_seriousFailLines()) SendToClient("MESSAGE " + line);
    }
    PublishActiveState();
}

// Queued under its own mutex. Past kMaxServerMessages the oldest entries are dropped, so the queue
// stays bounded while no client takes messages.
void ComServer::OnServerMessage(const std::string& text) {
    std::lock_guard<std::mutex> lock(serverMessageMutex);
    serverMessages.push_back(text);
    while (serverMessages.size() > kMaxServerMessages) serverMessages.pop_front();
}

void ComServer::SendServerMessage() {
    // Held back until the configuration lines went out, so they come first.
    if (!connected.load() || !configurationSent) return;
    // The queue is swapped out under the lock and sent after the lock is released, so
    // OnServerMessage is not held up by the sends. While disconnected, or before the configuration
    // lines, messages stay queued within the bound.
    std::deque<std::string> messages;
    {
        std::lock_guard<std::mutex> lock(serverMessageMutex);
        messages.swap(serverMessages);
    }
    for (const std::string& text : messages) SendToClient("MESSAGE " + text);
}

void ComServer::PublishLogMessage() {
    // Sends at most one log line per call, and only while forwarding is on. GetLogMessage
    // returning more than 0 means a line was read.
    if (!logForwarding.load() || !connected.load()) return;
    std::string line;
    if (Log()->GetLogMessage(&line) > 0) {
        char buffer[1024];
        std::snprintf(buffer, sizeof(buffer), "LOGMSG %s", line.c_str());
        SendToClient(buffer);
    }
}

ComServer::Payload ComServer::CloudInfoPayload(const ProjectLinks::CloudSettings& c) {
    // Three True/False flags (enabled, credentials set, connected), then the client id, robot
    // name, owner and the two camera fields, each in double quotes.
    return MakePayload(std::string("CONFIG Cloud ") + BoolText(c.IsEnabled()) + " " +
                       BoolText(c.AreCredentialsSet()) + " " + BoolText(c.IsConnected()) + " \"" +
                       c.GetClientId() + "\" \"" + c.GetRobotName() + "\" \"" + c.GetRobotOwner() + "\" \"" +
                       c.GetCameraEnvironment() + "\" \"" + c.GetCameraWorkarea() + "\"");
}

void ComServer::PublishCloudInfo() {
    // Nothing goes out without cloud settings attached.
    if (!connected.load() || cloud == nullptr) return;
    SendPayload(CloudInfoPayload(*cloud));
}

ComServer::Payload ComServer::IpoResultPayload(HVPEventType event, int point, int program,
                                               const std::string& text) {
    char buffer[512];
    // Only ack, pause, end and error map to EXEC telegrams, and end and error append the text. Any
    // other event gives a null payload.
    switch (event) {
        case HVP_EVENT_ACK:
            std::snprintf(buffer, sizeof(buffer), "EXECACK %d %d", point, program);
            break;
        case HVP_EVENT_PAUSE:
            std::snprintf(buffer, sizeof(buffer), "EXECPAUSE %d %d", point, program);
            break;
        case HVP_EVENT_END:
            std::snprintf(buffer, sizeof(buffer), "EXECEND %d %d %s", point, program, text.c_str());
            break;
        case HVP_EVENT_ERROR:
            std::snprintf(buffer, sizeof(buffer), "EXECERROR %d %d %s", point, program, text.c_str());
            break;
        default:
            return nullptr;
    }
    return MakePayload(buffer);
}

void ComServer::ProcessIPOResults(HVPEventType event, int point, int program, const std::string& text) {
    if (!connected.load()) return;
    SendPayload(IpoResultPayload(event, point, program, text));
}

ComServer::Payload ComServer::VariablePayload(const Programs::MemoryPosition& v) {
    // "%g" writes numbers as a default-formatted stream does (6 significant digits).
    char buffer[512];
    // Position variables send pose(0..2, 3), A, B, C and nine setpoint joints. Number variables
    // send one value. Any other type gives a null payload.
    if (v.type == Programs::MemoryPosition::TypePosition) {
        const DataTypes::RobotState& s = v.state;
        const float* j = s.jointSet;
        std::snprintf(buffer, sizeof(buffer),
                      "VARINFO ValuePosVariable %s %g %g %g %g %g %g %g %g %g %g %g %g %g %g %g", v.name.c_str(),
                      s.pose(0, 3), s.pose(1, 3), s.pose(2, 3), s.A, s.B, s.C, j[0], j[1], j[2], j[3], j[4], j[5],
                      j[6], j[7], j[8]);
    } else if (v.type == Programs::MemoryPosition::TypeNumber) {
        std::snprintf(buffer, sizeof(buffer), "VARINFO ValueNrVariable %s %g", v.name.c_str(), v.value);
    } else {
        return nullptr;
    }
    return MakePayload(buffer);
}

void ComServer::SendVariable(const Programs::MemoryPosition& variable) {
    if (!connected.load()) return;
    SendPayload(VariablePayload(variable));
}
