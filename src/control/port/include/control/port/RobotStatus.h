#pragma once

// The controller port's read-only facet: all the cloud link takes of the controller.

#include "control/port/PortTypes.h"

#include <array>
#include <chrono>
#include <string>

namespace Control {

// Reads of the robot as it is: copies, no changes.
class RobotStatus {
public:
    virtual ~RobotStatus() = default;

    // The published robot state (a copy).
    virtual DataTypes::RobotState GetRobotState() const = 0;
    virtual ModuleLayout GetModules() const = 0;
    // The process's operation mode (0 normal, 1 serious failure, 2 CAN bridge).
    virtual int GetOperationMode() const = 0;
    // The robot's own operation mode (0 not limited, 1 velocity limited, 2 no motion)
    // while operation modes are active; -1 when they are not.
    virtual int GetMotionOperationMode() const = 0;
    virtual int GetSystemVar(int key) const = 0;
    // The current display message as the Modbus map sees it; other readers (the panel)
    // still get every message.
    virtual bool GetDisplayMessage(std::string& out) const = 0;
    virtual LoopFigures GetLoopFigures() const = 0;
    virtual int GetVelocitySetting() const = 0;
    virtual bool IsZeroTorqueAllowed() const = 0;
    virtual bool IsZeroTorqueEnabled() const = 0;
    virtual bool IsMoving() const = 0;
    virtual void GetVelocities(float& e1, float& e2, float& e3) const = 0;
    virtual float GetOverride() const = 0;
    virtual int GetMotionType() const = 0;
    // Maximum velocity of joint 0..8.
    virtual double GetMaxJointVelocity(int joint) const = 0;
    // The gripper's position in percent; 0 without a kinematic.
    virtual float GetGripperPercent() const = 0;
    // The kinematic's robot type text; empty without a kinematic.
    virtual std::string GetKinematicRobotType() const = 0;

    // The protocol's status text and code; false (nothing written) without a protocol.
    virtual bool GetHardwareStatus(std::string& text, std::string& code) const = 0;
    // Per module record (16 entries); nothing written without a protocol.
    virtual void GetModuleErrorTexts(std::string* perModule) const = 0;
    virtual void GetModuleTemperatures(float* perModule) const = 0;

    virtual InterpreterInfo GetInterpreterInfo(Interpreter which) const = 0;
    virtual bool IsReplayRunning(Interpreter which) const = 0;
    // The active program's name and command count and the current point; the outputs stay
    // as they are while nothing is loaded.
    virtual void GetProgramInformation(Interpreter which, std::string* name, int* count, int* point) const = 0;
    // The main program's last run.
    virtual std::chrono::nanoseconds GetLastProgramDuration() const = 0;
    // The main interpreter's replay mode (IPO::ReplayMode).
    virtual int GetReplayMode() const = 0;
};

}  // namespace Control
