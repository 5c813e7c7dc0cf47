/*
 * Passes program variable reads and writes to the program memory store and turns its outcomes into
 * command results. The two number setters differ only in the flag they hand to SetVariableSingle.
 * ReplacePosition converts an int thrown by the store into its kinematic error text and a
 * std::exception into its message.
 */
#include "control/commands/VariableService.h"

#include "PortInterpreters.h"
#include "control/commands/RobotMaster.h"
#include "kinematics/KinematicErrorTexts.h"

#include <exception>
#include <string>

namespace Control {

std::shared_ptr<const Programs::MemoryPosition> VariableService::GetVariable(const std::string& name) const {
    return ProgramsOf(rm).Memory().Get(name);
}

void VariableService::SetNumber(const std::string& name, double value) {
    ProgramsOf(rm).Memory().SetVariableSingle(name, value, true);
}

// With the flag false, a set the store rejects is reported as NoSuchVariable.
CommandResult VariableService::SetExistingNumber(const std::string& name, double value) {
    if (ProgramsOf(rm).Memory().SetVariableSingle(name, value, false)) return CommandResult::Done();
    return CommandResult::Refused("no variable " + name, CommandResult::Detail::NoSuchVariable);
}

void VariableService::StoreVariable(const Programs::MemoryPosition& variable, Programs::StoreContentType content) {
    ProgramsOf(rm).Memory().SetVariable(variable, content);
}

CommandResult VariableService::ReplacePosition(const std::string& name, const DataTypes::RobotState& state,
                                               Programs::StoreContentType content) {
    bool known = false;
    try {
        known = ProgramsOf(rm).Memory().ReplaceVariablePos(name, state, content);
    } catch (int code) {
        return CommandResult::Refused(KinematicErrorText(code));
    } catch (const std::exception& e) {
        return CommandResult::Refused(e.what());
    }
    // Reached only when nothing was thrown: the store returned false for an unknown name.
    if (!known) return CommandResult::Refused("no variable " + name, CommandResult::Detail::NoSuchVariable);
    return CommandResult::Done();
}

}  // namespace Control
