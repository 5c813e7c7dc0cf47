// SYSTEM (power off, reboot, temperatures) and CANBridge messages, and the CAN bridge.

#include "core/LogSingleton.h"
#include "core/Shutdown.h"
#include "remote/ClientLog.h"
#include "remote/ComServer.h"

#include <cstdio>
#include <string>

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

}  // namespace

// Reads the counter from the first token and the keyword after it. Shutdown is taken only from an
// active client: code 100 powers off, 101 restarts, and any other code is logged. Temperature
// queries need only a valid counter, so passive clients get them too. Any other system command
// from a passive client is dropped without a line.
void ComServer::HandleSystem(Remote::HvpArgumentReader& args) {
    int counter = 0;
    const bool counterValid = Remote::HvpArgumentReader::ParseInt(args.Token(0), counter);
    std::string_view keyword;
    args.ReadWord(keyword);
    const bool isPassive = passive.load();
    const std::string frame(args.Frame());

    if (keyword == "Shutdown" && !isPassive) {
        int code = -1;
        // Without a readable counter or code, code stays -1 and the incomplete-command line is
        // logged instead.
        if (counterValid && args.ReadInt(code)) {
            if (code == 100) {
                Shutdown::ShutdownSystem(true);
            } else if (code == 101) {
                Shutdown::RestartSystem(true);
            } else {
                Remote::ClientLines::addFormat("HVP-Server: Unknown shutdown code %d", code);
            }
        } else {
            Remote::ClientLines::addError("HVP-Server: Incomplete or incorrect shutdown command");
        }
        return;
    }
    if ((keyword == "GetBoardTemp" || keyword == "GetMotorTemp") && counterValid) {
        if (keyword == "GetBoardTemp") {
            SendToClient(TemperaturePayload("INFO BoardTemp ", true));
        } else {
            // Motor temperatures are still sent, and the same text is also echoed into the client
            // log lines.
            const std::string payload = TemperaturePayload("INFO MotorTemp ", false);
            SendToClient(payload);
            Remote::ClientLines::add("HVP-Server: GetMotorTemp - not implemented!");
            Remote::ClientLines::addText("motor temperatures", payload);
        }
        return;
    }
    if (isPassive) return;
    Remote::ClientLines::addFormat("HVP-Server: ERROR Could not parse system command '%s'", frame.c_str());
}

std::string ComServer::TemperaturePayload(const char* head, bool board) {
    std::string payload = head;
    // Locks the snapshot that SetCurrentPos writes. Each of the sixteen values goes through
    // std::to_string with six decimals and a trailing space, so 41.5 adds "41.500000 " and the
    // payload ends in a space.
    std::lock_guard<std::mutex> lock(stateMutex);
    const float* values = board ? stateCopy.boardTemps : stateCopy.motorTemps;
    for (int i = 0; i < 16; ++i) payload += std::to_string(values[i]) + " ";
    return payload;
}

void ComServer::HandleCanBridge(Remote::HvpArgumentReader& args) {
    int counter = 0;
    const bool counterValid = Remote::HvpArgumentReader::ParseInt(args.Token(0), counter);
    std::string_view keyword;
    args.ReadWord(keyword);
    const bool owner = OwnsCanBridge();
    // Passive clients are ignored, except the bridge's owner, which must be able to end it.
    if (passive.load() && !owner) return;
    // SwitchOn and SwitchOff need a parsed counter here. Msg does not, since CanBridgeMessage
    // parses the counter itself and rejects the frame if it fails. SwitchOff from a non-owner is
    // ignored.
    if (counterValid && keyword == "SwitchOn") {
        CanBridgeSwitchOn();
    } else if (counterValid && keyword == "SwitchOff") {
        if (owner) CanBridgeSwitchOff();
    } else if (keyword == "Msg") {
        // Outside CAN bridge mode every client gets the hint. In that mode only the owner's frames
        // go out, and others are ignored.
        if (Log()->get_opMode() != OPMODE_CAN_BRIDGE) {
            Remote::ClientLines::add("Request to send CAN message: switch to CANBridge mode first!");
        } else if (owner) {
            CanBridgeMessage(args);
        }
    } else {
        Remote::ClientLines::addFormat("HVP-Server: ERROR Could not parse CANBridge command: '%s'",
                                       std::string(args.Frame()).c_str());
    }
}

void ComServer::CanBridgeSwitchOn() {
    // The stop calls come before the mode change, so the mode that lets Msg frames through and
    // lets CANReceiveCallback forward frames is set only after programs, direct moves and the
    // motors have been stopped.
    const bool taken = bridge->TryTake(this, [this] {
        // Nothing may drive the joints while the client owns the bus. Stops and a disable
        // are never refused.
        (void)controller.programs.StopProgram();
        (void)controller.programs.StopLogicProgram();
        (void)controller.motion.StopDirectMove();
        (void)controller.drives.EnableMotors(false);
        Remote::ClientLines::add("HVP-Server: Switch on CANBridge");
        Log()->set_opMode(OPMODE_CAN_BRIDGE);
    });
    if (!taken) {
        Remote::ClientLines::addFormat("HVP-Server: CANBridge not switched on (operation mode %d)",
                                       static_cast<int>(Log()->get_opMode()));
    }
}

void ComServer::CanBridgeSwitchOff() {
    bridge->Release(this, [] {
        Remote::ClientLines::add("HVP-Server: Switch off CANBridge");
        Log()->set_opMode(OPMODE_NORMAL);
    });
}

void ComServer::ReleaseCanBridgeAtEnd() { CanBridgeSwitchOff(); }

void ComServer::CanBridgeMessage(Remote::HvpArgumentReader& args) {
    int counter = 0, id = -1, length = -1;
    int values[8] = {};
    // After the Msg keyword the frame must read ID <id> Len <length> Data, then exactly eight
    // integers, whatever the length says.
    bool complete = Remote::HvpArgumentReader::ParseInt(args.Token(0), counter) && args.Expect("ID") &&
                    args.ReadInt(id) && args.Expect("Len") && args.ReadInt(length) && args.Expect("Data");
    for (int i = 0; i < 8 && complete; ++i) complete = args.ReadInt(values[i]);
    // Only lengths 0 to 8 pass. Any missing or non-integer field rejects the whole frame, and the
    // raw text is logged.
    if (!complete || length < 0 || length > 8) {
        Remote::ClientLines::addFormat("HVP-Server: ERROR Could not parse CANBridge command: '%s'",
                                       std::string(args.Frame()).c_str());
        return;
    }
    unsigned char bytes[8];
    // Each value keeps only its low byte: 300 becomes 44, and -1 becomes 255.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(values[i] & 0xFF);
    if (controller.drives.WriteCanFrame(id, length, bytes).IsRefused()) {
        Remote::ClientLines::add("HVP-Server: CANBridge message dropped, no CAN interface");
    }
}

int ComServer::CANReceiveCallback(int id, int dlc, const unsigned char* data, long value, timespec time,
                                  bool wakeWriter) {
    // Returns 0 and sends nothing unless bridge mode is on. Otherwise the frame is queued with
    // wakeWriter passed through, and 1 is returned.
    if (LogSingleton::instance()->get_opMode() != OPMODE_CAN_BRIDGE) return 0;
    SendPayload(CanFramePayload(id, dlc, data, value, time), wakeWriter);
    return 1;
}

ComServer::Payload ComServer::CanFramePayload(int id, int dlc, const unsigned char* data, long value,
                                              timespec time) {
    char buffer[512];
    // All eight data bytes are printed whatever dlc says, so data must hold at least eight. Time
    // carries value, and SystemTime carries only the nanoseconds field of time, without its
    // seconds.
    std::snprintf(buffer, sizeof(buffer),
                  "CANBridge Msg ID %d Len %d Data %d %d %d %d %d %d %d %d Time %ld SystemTime %ld", id, dlc,
                  data[0], data[1], data[2], data[3], data[4], data[5], data[6], data[7], value,
                  static_cast<long>(time.tv_nsec));
    return MakePayload(buffer);
}
