/*
 * Answers every controller status query from a public field that a test sets beforehand, and logs
 * each query in a shared, mutex-guarded call list. RecordingLog holds that list, and
 * RecordingStatus calls its Read helper, which logs "read <what>" and passes the value back
 * unchanged. Tests then inspect the log through Calls, Commands, CommandsNamed or CountOf. Reads
 * and commands are told apart only by the "read " prefix, so a command whose text starts with it
 * is filtered out as a read. SetRoles must run before a test reads modules if it needs a non-empty
 * layout.
 */
#pragma once

// The recording fake of the controller port's status facet, and the call log every facet
// fake of testsupport/RecordingPort.h shares: reads come from plain fields and each read is
// recorded by name. What the cloud link's tests fake.

#include "control/port/RobotStatus.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace TestSupport {

// The call log every facet fake writes to, and what more than one facet answers by.
class RecordingLog {
public:
    virtual ~RecordingLog() = default;

    // Returns a copy taken under the lock, so callers can iterate it while other threads keep
    // recording.
    std::vector<std::string> Calls() const {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    // The calls that are commands (reads left out).
    std::vector<std::string> Commands() const {
        std::vector<std::string> out;
        for (const auto& c : Calls()) {
            // An rfind at position 0 is a prefix test, so "read state" is dropped and "move" is
            // kept.
            if (c.rfind("read ", 0) != 0) out.push_back(c);
        }
        return out;
    }
    // The commands whose text begins with name.
    std::vector<std::string> CommandsNamed(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& c : Commands()) {
            // Matches the whole name, or the name followed by a space: for "move", both "move" and
            // "move 1" match but "moveTo" does not.
            if (c == name || c.rfind(name + " ", 0) == 0) out.push_back(c);
        }
        return out;
    }
    int CountOf(const std::string& call) const {
        const auto all = Calls();
        // Counts exact matches over every call including reads, so CountOf("read state") counts
        // state queries.
        return static_cast<int>(std::count(all.begin(), all.end(), call));
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex);
        calls.clear();
    }

    // While false, Read skips building the call string and Record returns before taking the lock.
    bool recording = true;  // off: the calls are not kept (benchmarks)
    bool eStop = false;  // refuses starts and moves
    bool canInterface = true;  // what WriteCanFrame and SetCanFrameReceiver answer

protected:
    template <typename T>
    T Read(const char* what, const T& value) const {
        if (recording) Record(std::string("read ") + what);
        return value;
    }
    void Record(const std::string& call) const {
        if (!recording) return;
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    mutable std::mutex mutex;

private:
    mutable std::vector<std::string> calls;
};

// Both bases are virtual, so a fake that combines several facets which also derive virtually from
// RecordingLog holds one log and one set of flags.
class RecordingStatus : public virtual RecordingLog, public virtual Control::RobotStatus {
public:
    using Layout = Control::ModuleLayout;

    // Six robot joints, one gripper, two external axes and one DIO module in record order.
    void SetArmWithGripperAndAxes() { SetRoles(6, 1, 2, 0, 1); }
    // Records of each role, in record order.
    void SetRoles(int robotJoints, int grippers, int externalAxes, int platformJoints, int dioModules) {
        // Value-initialises the whole layout first, so no count from an earlier layout survives.
        modules = {};
        const int counts[Layout::RoleCount] = {robotJoints, grippers, externalAxes, platformJoints, dioModules};
        int first = 0;
        // Each role starts where the previous one ends: with 6,1,2,0,1 the first indices are
        // 0,6,7,9,9 and the total is 10, so the empty platform role shares its start with the DIO
        // module.
        for (int r = 0; r < Layout::RoleCount; ++r) {
            modules.first[r] = first;
            modules.count[r] = counts[r];
            first += counts[r];
        }
        modules.total = first;
    }

    DataTypes::RobotState GetRobotState() const override { return Read("state", state); }
    Layout GetModules() const override { return Read("modules", modules); }
    int GetOperationMode() const override { return Read("opmode", operationMode); }
    int GetMotionOperationMode() const override { return Read("motion opmode", motionOperationMode); }
    // A key outside 0 to 4 answers -1 instead of indexing past the array, and the query is still
    // logged.
    int GetSystemVar(int key) const override { return Read("sysvar", key >= 0 && key < 5 ? systemVars[key] : -1); }
    bool GetDisplayMessage(std::string& out) const override {
        out = Read("message", displayMessage);
        // The return value says whether a message exists: an empty displayMessage leaves out empty
        // and answers false.
        return !out.empty();
    }
    Control::LoopFigures GetLoopFigures() const override { return Read("loop", loop); }
    int GetVelocitySetting() const override { return Read("velocity setting", velocitySetting); }
    bool IsZeroTorqueAllowed() const override { return Read("zt allowed", zeroTorqueAllowed); }
    bool IsZeroTorqueEnabled() const override { return Read("zt enabled", zeroTorqueEnabled); }
    bool IsMoving() const override { return Read("moving", moving); }
    void GetVelocities(float& e1, float& e2, float& e3) const override {
        // Only logs the query; the 0 passed in is thrown away.
        Read("velocities", 0);
        e1 = velocities[0];
        e2 = velocities[1];
        e3 = velocities[2];
    }
    float GetOverride() const override { return Read("override", overridePercent); }
    int GetMotionType() const override { return Read("motion type", motionType); }
    double GetMaxJointVelocity(int joint) const override {
        // Not routed through Read, so this query never appears in the log; a joint outside 0 to 8
        // answers 0.0.
        return joint >= 0 && joint < 9 ? maxJointVelocity[joint] : 0.0;
    }
    float GetGripperPercent() const override { return Read("gripper", gripperPercent); }
    std::string GetKinematicRobotType() const override { return Read("robot type", kinematicRobotType); }

    bool GetHardwareStatus(std::string& text, std::string& code) const override {
        Read("hardware status", 0);
        // With no hardware present, text and code keep whatever the caller put in them, and the
        // call answers false.
        if (!hardwarePresent) return false;
        text = hardwareText;
        code = hardwareCode;
        return true;
    }
    void GetModuleErrorTexts(std::string* perModule) const override {
        Read("module errors", 0);
        // Copies at most 16 entries, or fewer if moduleErrors is shorter, and leaves the caller's
        // remaining slots untouched.
        for (std::size_t i = 0; i < moduleErrors.size() && i < 16; ++i) perModule[i] = moduleErrors[i];
    }
    void GetModuleTemperatures(float* perModule) const override {
        Read("temperatures", 0);
        // The throw comes after the query is logged, so a test sees the attempt even though no
        // temperature was written.
        if (throwOnTemperatures) throw std::runtime_error("temperature sensor gone");
        for (std::size_t i = 0; i < temperatures.size() && i < 16; ++i) perModule[i] = temperatures[i];
    }

    Control::InterpreterInfo GetInterpreterInfo(Control::Interpreter which) const override {
        return Read("interpreter", Info(which));
    }
    bool IsReplayRunning(Control::Interpreter which) const override {
        // The enumerator's integer value indexes the three-entry replayRunning array.
        return Read("replay running", replayRunning[static_cast<int>(which)]);
    }
    // As the interpreter answers: the active program's name and command count, the point;
    // nothing while no program is loaded.
    void GetProgramInformation(Control::Interpreter which, std::string* name, int* count, int* point) const override {
        // Binding the returned copy to a const reference extends its lifetime for the rest of the
        // function.
        const Control::InterpreterInfo& info = Read("program information", Info(which));
        // With no program loaded, all three outputs keep the caller's values.
        if (!info.loaded) return;
        const int active = info.activeProgram;
        // An active index outside programNames falls back to loadedName; for example,
        // activeProgram -1 answers loadedName.
        const bool inside = active >= 0 && active < static_cast<int>(info.programNames.size());
        if (name != nullptr) *name = inside ? info.programNames[static_cast<size_t>(active)] : info.loadedName;
        if (count != nullptr) *count = info.activeCommandCount;
        if (point != nullptr) *point = info.currentPoint;
    }
    std::chrono::nanoseconds GetLastProgramDuration() const override {
        return Read("program duration", lastProgramDuration);
    }

    // Always answers from main's replay mode, whichever interpreter is running.
    int GetReplayMode() const override { return Read("replay mode", main.replayMode); }

    DataTypes::RobotState state;
    Layout modules;
    int operationMode = 0;
    int motionOperationMode = -1;
    int systemVars[5] = {};
    std::string displayMessage;
    Control::LoopFigures loop;
    int velocitySetting = 0;
    bool zeroTorqueAllowed = false, zeroTorqueEnabled = false, moving = false;
    float velocities[3] = {};
    float overridePercent = 50.0f;
    int motionType = 0;
    float gripperPercent = 0.0f;
    std::string kinematicRobotType;
    bool hardwarePresent = true;
    std::string hardwareText, hardwareCode;
    std::vector<std::string> moduleErrors;
    std::vector<float> temperatures;
    bool throwOnTemperatures = false;
    Control::InterpreterInfo main, logic, moveTo;
    bool replayRunning[3] = {};
    std::chrono::nanoseconds lastProgramDuration{0};
    double maxJointVelocity[9] = {90, 90, 90, 90, 90, 90, 50, 50, 50};

private:
    // Main, and any value the switch does not list, falls through to main.
    const Control::InterpreterInfo& Info(Control::Interpreter which) const {
        switch (which) {
            case Control::Interpreter::Logic: return logic;
            case Control::Interpreter::MoveTo: return moveTo;
            case Control::Interpreter::Main: break;
        }
        return main;
    }
};

}  // namespace TestSupport
