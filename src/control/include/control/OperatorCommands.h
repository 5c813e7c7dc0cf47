#pragma once

// What the operator command codes (control/OperatorCodes.h) do to the robot, and the main
// loop's execution of one code per pass.

#include "control/CommandResult.h"
#include "control/OperatorCodes.h"
#include "control/RobotMaster.h"
#include "core/RobotState.h"
#include "program/IPO.h"

#include <functional>
#include <string>
#include <type_traits>

// What the codes do to the robot, split by role: each code's handler is handed the one role
// it calls. The robot master implements every role below; tests fake the roles they reach.
// The commands that may be refused answer a CommandResult, which goes back to whoever
// queued the code.

// The drives: reset, power, referencing, zeroing, the protocol's modules.
class OperatorDrives {
public:
    virtual ~OperatorDrives() = default;

    virtual Control::CommandResult Reset() = 0;
    virtual Control::CommandResult EnableMotors(bool enable) = 0;
    virtual Control::CommandResult ResetAllJointsToZero() = 0;
    virtual Control::CommandResult ReferenceJointAlt(int joint) = 0;
    virtual Control::CommandResult ReferenceAllJoints() = 0;
    virtual Control::CommandResult AlignMotors() = 0;
    virtual void RestartModules() = 0;  // the hardware protocol's
    // What "reference all" does: "settozero", "alignmotors", else referencing.
    virtual std::string GetFunctionButtonRefAll() const = 0;
};

// The main program: run state, replay mode, the program browser, the stored program.
class OperatorProgram {
public:
    virtual ~OperatorProgram() = default;

    virtual Control::CommandResult StartProgram() = 0;
    virtual void PauseProgram(IPO::StopReason reason) = 0;
    virtual void StopProgram(IPO::StopReason reason) = 0;
    virtual void DeleteProgram() = 0;
    virtual void SetReplayMode(IPO::ReplayMode mode) = 0;  // main interpreter
    virtual void ProgShowCntIncrease() = 0;
    virtual void ProgShowCntDecrease() = 0;
    virtual void SendCurrentProgShowName() = 0;
    // 0 when a program load started.
    virtual int LoadCurrentDirectoryOrProgram() = 0;
    virtual void WriteXMLFile(int program, const std::string& name) = 0;
};

// Teach-in on the main interpreter.
class OperatorTeachIn {
public:
    virtual ~OperatorTeachIn() = default;

    virtual void AddCommandLinear(int number, float x, float y, float z, float a, float b, float c,
                                  float e1, float e2, float e3, float velocity) = 0;
    virtual void AddCommandJoint(int number, int count, const float* joints, float velocity) = 0;
    virtual void AddCommandWait(int number, long milliseconds) = 0;
    virtual void AddCommandGripper(int number, const float* gripper) = 0;
    virtual void AddCommandDIO(int number, int channel, bool state) = 0;
    virtual void TouchUpLastCommand() = 0;
    // A taught joint move runs at half the override.
    virtual float GetOverride() const = 0;
};

// Motion mode, override and the manual outputs.
class OperatorMotionAndIo {
public:
    virtual ~OperatorMotionAndIo() = default;

    virtual void ToggleMotionMode() = 0;
    virtual void SetMotionMode(MotionType mode) = 0;
    virtual Control::CommandResult SetOverride(float percent) = 0;
    virtual bool IsValidIONum(int channel) const = 0;
    virtual Control::CommandResult SetManualDOut(int channel, bool on) = 0;
};

// The EM67 hand-shake's operator entries.
class OperatorEM67 {
public:
    virtual ~OperatorEM67() = default;

    virtual void StartStopEM67FSM() = 0;
    virtual void SetEM67ManualOperation() = 0;
};

// The robot as the codes see it: its roles, each on its own. A null role is one the caller
// does not have (a test's fakes): the codes that call it do nothing beyond the jog reset.
struct OperatorRobot {
    OperatorDrives* drives = nullptr;
    OperatorProgram* program = nullptr;
    OperatorTeachIn* teachIn = nullptr;
    OperatorMotionAndIo* motionAndIo = nullptr;
    OperatorEM67* em67 = nullptr;

    // The roles an object implements (the robot master's, or a fake of some roles).
    template <class Robot>
    static OperatorRobot Of(Robot& robot) {
        OperatorRobot roles;
        if constexpr (std::is_base_of_v<OperatorDrives, Robot>) roles.drives = &robot;
        if constexpr (std::is_base_of_v<OperatorProgram, Robot>) roles.program = &robot;
        if constexpr (std::is_base_of_v<OperatorTeachIn, Robot>) roles.teachIn = &robot;
        if constexpr (std::is_base_of_v<OperatorMotionAndIo, Robot>) roles.motionAndIo = &robot;
        if constexpr (std::is_base_of_v<OperatorEM67, Robot>) roles.em67 = &robot;
        return roles;
    }
};

class RobotMasterOperatorRobot : public OperatorDrives,
                                 public OperatorProgram,
                                 public OperatorTeachIn,
                                 public OperatorMotionAndIo,
                                 public OperatorEM67 {
public:
    explicit RobotMasterOperatorRobot(RobotMaster& master) : rm(master) {}

    Control::CommandResult StartProgram() override { return rm.StartProgram(); }
    void PauseProgram(IPO::StopReason reason) override { rm.PauseProgram(reason); }
    void StopProgram(IPO::StopReason reason) override { rm.StopProgram(reason); }
    void DeleteProgram() override { rm.GetProgramControl().DeleteProgram(); }
    void SetReplayMode(IPO::ReplayMode mode) override;
    Control::CommandResult Reset() override { return rm.Reset(); }
    Control::CommandResult EnableMotors(bool enable) override { return rm.EnableMotors(enable); }
    Control::CommandResult ResetAllJointsToZero() override { return rm.ResetAllJointsToZero(); }
    void ToggleMotionMode() override { rm.ToggleMotionMode(); }
    Control::CommandResult ReferenceJointAlt(int joint) override { return rm.ReferenceJointAlt(joint); }
    std::string GetFunctionButtonRefAll() const override { return rm.GetFunctionButtonRefAll(); }
    Control::CommandResult AlignMotors() override { return rm.AlignMotors(); }
    Control::CommandResult ReferenceAllJoints() override { return rm.ReferenceAllJoints(); }
    void SetMotionMode(MotionType mode) override { rm.SetMotionMode(mode); }
    bool IsValidIONum(int channel) const override { return ::IsValidIONum(channel); }
    Control::CommandResult SetManualDOut(int channel, bool on) override { return rm.SetManualDOut(channel, on); }
    Control::CommandResult SetOverride(float percent) override { return rm.SetOverride(percent); }
    float GetOverride() const override { return rm.GetOverride(); }
    void StartStopEM67FSM() override { rm.StartStopEM67FSM(); }
    void SetEM67ManualOperation() override { rm.SetEM67ManualOperation(); }
    void RestartModules() override;

    void AddCommandLinear(int number, float x, float y, float z, float a, float b, float c, float e1,
                          float e2, float e3, float velocity) override;
    void AddCommandJoint(int number, int count, const float* joints, float velocity) override;
    void AddCommandWait(int number, long milliseconds) override;
    void AddCommandGripper(int number, const float* gripper) override;
    void AddCommandDIO(int number, int channel, bool state) override;
    void TouchUpLastCommand() override;
    void ProgShowCntIncrease() override;
    void ProgShowCntDecrease() override;
    void SendCurrentProgShowName() override;
    int LoadCurrentDirectoryOrProgram() override;
    void WriteXMLFile(int program, const std::string& name) override;

private:
    RobotMaster& rm;
};

// The application's side of the codes. Empty hooks are skipped.
struct OperatorCommandHooks {
    std::function<void()> resetJogValues;       // every source's and the merged jog values
    std::function<void()> shutdownApplication;  // code 99/99: stop, reset, end the process
    std::function<void()> queueProjectWrite;    // debounced project write-back
    // Code 99/100: orderly power-off; the default goes through Shutdown::ShutdownSystem(true)
    // once the shut-down hooks are installed, and is refused before that.
    std::function<void()> shutdownSystem;
};

class OperatorCommands {
public:
    // Executes one code and answers what it came to: a refusal of the commands it ran (of
    // the one the code is named for where two run, as reset and enable), Done for codes
    // without an entry, which do nothing. rs: the main loop's copy of
    // the robot state (teach-in reads it). Exceptions of the called operations pass on.
    static Control::CommandResult Execute(const OperatorRobot& robot, const OperatorCommandHooks& hooks,
                                          const DataTypes::RobotState& rs, const OperatorCommand& command);
    // True for codes that zero every jog value before acting.
    static bool ResetsJog(int code);
};

// The main loop's call: the table on the robot master.
Control::CommandResult ExecuteOperatorCommand(RobotMaster& rm, const OperatorCommandHooks& hooks,
                                              const DataTypes::RobotState& rs, const OperatorCommand& command);
