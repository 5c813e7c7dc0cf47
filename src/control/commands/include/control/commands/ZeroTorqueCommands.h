#pragma once

// ZeroTorqueCommands: the zero-torque mode of the joints the robot file allows it for. A
// switch is a drive command: it takes the command lock (the master's command mutex, handed
// over at construction) and holds the loop's cyclic exchange meanwhile. RobotMaster owns one
// and hands it out through ZeroTorque().

#include "control/commands/RobotConfigFile.h"
#include "control/port/CommandResult.h"

#include <atomic>
#include <mutex>

class LoopCommandSide;

class ZeroTorqueCommands {
public:
    ZeroTorqueCommands(LoopCommandSide& core, const RobotConfigFile& configFile, std::recursive_mutex& commandMutex)
        : core(core), configFile(configFile), commandMutex(commandMutex) {}
    ZeroTorqueCommands(const ZeroTorqueCommands&) = delete;
    ZeroTorqueCommands& operator=(const ZeroTorqueCommands&) = delete;

    bool IsZeroTorqueEnabled() const { return zeroTorqueOn.load(); }
    // True when the robot file allows it for at least one joint.
    bool IsZeroTorqueAllowed() const;
    // Refused (one line) where no joint may switch, and without a protocol; Done, and
    // nothing sent, when the mode is already on.
    Control::CommandResult SetZeroTorqueMode(bool on);

private:
    LoopCommandSide& core;
    const RobotConfigFile& configFile;
    std::recursive_mutex& commandMutex;
    std::atomic<bool> zeroTorqueOn{false};
};
