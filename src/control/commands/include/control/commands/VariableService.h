#pragma once

// The port's program variables: the program memory, a store with its own lock that programs
// and the loop write without the robot master's command lock.

#include "control/port/ControllerPort.h"

class RobotMaster;

namespace Control {

class VariableService : public virtual ProgramVariables {
public:
    explicit VariableService(RobotMaster& master) : rm(master) {}

    std::shared_ptr<const Programs::MemoryPosition> GetVariable(const std::string& name) const override;

    void SetNumber(const std::string& name, double value) override;
    CommandResult SetExistingNumber(const std::string& name, double value) override;
    void StoreVariable(const Programs::MemoryPosition& variable, Programs::StoreContentType content) override;
    CommandResult ReplacePosition(const std::string& name, const DataTypes::RobotState& state,
                                  Programs::StoreContentType content) override;

private:
    RobotMaster& rm;
};

}  // namespace Control
