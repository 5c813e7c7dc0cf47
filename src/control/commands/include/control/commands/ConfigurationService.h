#pragma once

// The port's robot settings: read as copies of what the loop was last handed, changed as
// robot master commands or as whole values the loop takes over at once.

#include "control/port/ControllerPort.h"

class RobotMaster;

namespace Control {

class ConfigurationService : public virtual RobotConfiguration {
public:
    explicit ConfigurationService(RobotMaster& master) : rm(master) {}

    std::array<unsigned char, 3> GetDIOModuleIDs() const override;

    bool GetStopOnError() const override;

    BrakeSettings GetBrakeSettings() const override;
    DOutTargets GetDOutTargets() const override;
    JointLimits GetJointLimits() const override;
    VirtualBox GetVirtualBox() const override;
    std::vector<PLCTrigger::PLCInterfaceTrigger> GetPLCTriggers() const override;
    bool GetExternalAxis(int n, ExternalAxis& out) const override;

    CommandResult SetDIOModuleIDs(unsigned char a, unsigned char b, unsigned char c) override;
    void SetDOutTargets(const DOutTargets& targets) override;
    CommandResult SetBrakeSettings(const BrakeSettings& settings) override;
    void SetStopOnError(bool stop) override;
    void SetJointLimits(const JointLimits& limits) override;
    void SetVirtualBox(const VirtualBox& box) override;
    void ChangePLCInterfaceSettings(const std::function<void(PLCInterfaceNumbers&)>& edit) override;
    void AddPLCTrigger(const PLCTrigger::PLCInterfaceTrigger& trigger) override;
    void ClearPLCTriggers() override;
    void ChangeExternalAxes(const ExternalAxesChange& change) override;
    void QueueRobotFileWrite() override;

private:
    RobotMaster& rm;
};

}  // namespace Control
