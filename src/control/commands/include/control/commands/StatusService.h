#pragma once

// The port's robot status: the published robot state, the modules as the hardware protocol
// reports them (all 0 without one), the loop's figures, the interpreters' reader copies and
// the Modbus map's own place in the display messages. Reads only, each a copy.

#include "control/port/RobotStatus.h"
#include "core/LogSingleton.h"

class RobotMaster;

namespace Control {

class StatusService : public virtual RobotStatus {
public:
    explicit StatusService(RobotMaster& master) : rm(master) {}

    DataTypes::RobotState GetRobotState() const override;
    ModuleLayout GetModules() const override;
    int GetOperationMode() const override;
    int GetMotionOperationMode() const override;
    int GetSystemVar(int key) const override;
    bool GetDisplayMessage(std::string& out) const override;
    LoopFigures GetLoopFigures() const override;
    int GetVelocitySetting() const override;
    bool IsZeroTorqueAllowed() const override;
    bool IsZeroTorqueEnabled() const override;
    bool IsMoving() const override;
    void GetVelocities(float& e1, float& e2, float& e3) const override;
    float GetOverride() const override;
    int GetMotionType() const override;
    double GetMaxJointVelocity(int joint) const override;
    float GetGripperPercent() const override;
    std::string GetKinematicRobotType() const override;

    bool GetHardwareStatus(std::string& text, std::string& code) const override;
    void GetModuleErrorTexts(std::string* perModule) const override;
    void GetModuleTemperatures(float* perModule) const override;

    InterpreterInfo GetInterpreterInfo(Interpreter which) const override;
    bool IsReplayRunning(Interpreter which) const override;
    void GetProgramInformation(Interpreter which, std::string* name, int* count, int* point) const override;
    std::chrono::nanoseconds GetLastProgramDuration() const override;
    int GetReplayMode() const override;

private:
    RobotMaster& rm;
    // The Modbus map's own place in the display messages: the panel keeps seeing all of them.
    mutable LogSingleton::DisplayCursor displayCursor;
};

}  // namespace Control
