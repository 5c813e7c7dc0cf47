#pragma once

// The values the controller port's facets read and hand over (control/port/ControllerPort.h).

#include "control/port/CommandResult.h"
#include "control/port/ControlTypes.h"
#include "control/port/PLCInterfaceTrigger.h"
#include "core/LogSingleton.h"
#include "core/RobotState.h"
#include "core/Vector3.h"
#include "kinematics/ExternalAxis.h"
#include "motion/HVPEventType.h"
#include "program/ProgramMemory.h"

#include <array>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Control {

constexpr int kNrJoints = 9;
constexpr int kNrExternalAxes = 3;
constexpr int kMaxModuleRecords = 16;
constexpr int kNrProgramOffsets = 15;  // 9 joint offsets, then x, y, z, a, b, c

// The hardware protocol's module records (record order: robot joints | gripper | external
// axes | platform | DIO), read in one go. Without a protocol every value is 0.
struct ModuleLayout {
    enum Role { RobotJoint = 0, Gripper = 1, ExternalAxis = 2, Platform = 3, DIO = 4, RoleCount = 5 };
    int first[RoleCount] = {};   // first record of the role
    int count[RoleCount] = {};   // records of the role
    int total = 0;
    bool referenced[kMaxModuleRecords] = {};  // per record
    int errorCodes[kMaxModuleRecords] = {};   // GetErrorHexCode, per record
    // The protocol's own reference report: robot joints first, then external axes.
    bool referenceStatus[kMaxModuleRecords] = {};
    int referenceState = 0;
    bool connected = false;
    bool motorsEnabled = false;
    bool allReferenced = false;
    float supplyVoltage = 0.0f;

    // Robot joints and external axes are the records that reference.
    bool IsReferencable(int record) const {
        for (Role role : {RobotJoint, ExternalAxis}) {
            if (record >= first[role] && record < first[role] + count[role]) return true;
        }
        return false;
    }
    // The records that are not I/O modules (they carry joint status and errors).
    int JointModuleCount() const { return total - count[DIO]; }
};

struct LoopFigures {
    float cycleTimeMs = 0.0f;
    float maxCycleTimeUs = 0.0f;
    float frequencyHz = 0.0f;
    float workload = 0.0f;
};

enum class Interpreter { Main = 0, Logic = 1, MoveTo = 2 };

// The interpreter's fields as readers get them (its reader copies, never its program list).
struct InterpreterInfo {
    bool loaded = false;
    int runState = 1;  // IPO::RunState: 0 paused, 1 stopped, 2 running
    int programCount = 0;
    int activeProgram = 0;
    int activeCommandCount = 0;  // 0 when the active index is outside the list
    int currentPoint = -1;
    int stopReason = 0;
    int replayMode = 0;
    std::string loadedName;
    std::vector<std::string> programNames;  // the loaded programs, the main one first
};

enum class CartesianMove { Linear = 100, RelativeBase = 101, RelativeTool = 102 };
enum class JointMove { Joint = 103, RelativeJoint = 104 };
// One teach-in line appended to the main program.
struct TaughtCommand {
    enum Kind { Joint, RelativeJoint, Linear, RelativeLinear, RelativeTool, Gripper, Wait, DOut };
    Kind kind = Wait;
    int id = 0;
    float values[12] = {};  // joints or x..e3, then the velocity (index 9); 3 or 4 values otherwise
    int joints = kNrJoints;  // Joint, RelativeJoint: the joints given; the rest keep the command's own
    int milliseconds = 0;
    int channel = 0;
    bool on = false;
};

// The joint limits of the robot's kinematic, user units, slots 0..8.
struct JointLimits {
    bool available = false;  // false without a kinematic
    int joints = 0;          // the kinematic's joints
    float minMax[kNrJoints][2] = {};
};

struct VirtualBox {
    bool available = false;  // false without a kinematic
    bool active = false;
    DataTypes::Vector3 min;
    DataTypes::Vector3 max;
};

// The output states applied on reset and on error, all outputs at once.
struct DOutTargets {
    DOutTargetState onReset[DataTypes::RobotState::maxIOs];
    DOutTargetState onError[DataTypes::RobotState::maxIOs];
    DOutTargets() {
        for (int i = 0; i < DataTypes::RobotState::maxIOs; ++i) onReset[i] = onError[i] = DOutNoChange;
    }
};

// One change of the external-axis slots, taken over as a whole: first every slot is
// cleared (clearAll) or the defined slots from removeFrom on are removed (highest first),
// then the axes of add go into their slots (ExternalAxis::Number).
struct ExternalAxesChange {
    bool clearAll = false;
    int removeFrom = kNrExternalAxes;
    std::vector<ExternalAxis> add;
};

// Receivers the HVP server installs for the controller's events.
using VariableReceiver = std::function<void(const Programs::MemoryPosition&)>;
using ResultReceiver = void (*)(HVPEventType event, int point, int program, const std::string& text);
using CanFrameReceiver = int (*)(int id, int dlc, const unsigned char* data, long value, timespec time);

}  // namespace Control
