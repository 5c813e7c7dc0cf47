// Programs built in memory: teach-in appends single commands to program 0, direct moves
// replace everything by one move, and the program information query.

#include "program/IPO.h"

#include "IPOInternals.h"
#include "core/Filesystem.h"
#include "core/LogSingleton.h"
#include "core/PathCheck.h"
#include "core/StringHelper.h"
#include "program/CommandDIO.h"
#include "program/CommandGripper.h"
#include "program/CommandJoint.h"
#include "program/CommandLinear.h"
#include "program/CommandRelative.h"
#include "program/CommandWait.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

// Acceleration and smoothing percentages that PrepareMotion gives every taught or directly moved
// motion command, since no program file supplies them here.
constexpr float kTeachAcc = 40.0f;     // percent
constexpr float kTeachSmooth = 20.0f;  // percent
// AddCommandLinear scales this by its percent before the Cartesian cap: 50 % gives 0.5 × 150 = 75
// mm/s.
constexpr double kTeachLinearFullSpeed = 150.0;  // mm/s at 100 % for a taught Linear
// Only an upper cap for joint percentages. Teach-in refuses negative values, and a direct move
// stops at or below kMinMoveVelocity.
constexpr float kMaxJointPercent = 100.0f;
// A velocity of 0 is finite, so MoveVelocityAccepted logs nothing and returns false; the IPO is
// left with nothing loaded.
constexpr float kMinMoveVelocity = 0.001f;  // at or below: a direct move only deletes
// AddCommandDIO accepts channels 0 to kNrOutputs - 1.
constexpr int kNrOutputs = 64;

// The header a program file made on this robot carries: what the loader's consistency
// check compares with the robot it is loaded on.
HeaderAttributes OwnHeader(int velocitySetting) {
    // Every field comes from the log singleton, so a header taught on one robot carries that
    // robot's identity.
    const LogSingleton* log = LogSingleton::instance();
    std::string software = log->get_softwareVersion();
    // A version without the prefix is replaced by the prefix and the major number alone, so major
    // 3 gives "V980-3" and the rest of the reported version is dropped.
    if (software.find("V980-") == std::string::npos) {
        software = "V980-" + std::to_string(log->get_softwareVersionMajor());
    }
    // RobotType keeps only the text after the last "/" of the robot type. VelocitySetting is the
    // value passed in, written as decimal text.
    return {{"Software", software},
            {"RobotType", StringHelper::SplitGetLast(log->get_robotType(), "/")},
            {"RobotName", log->get_robotName()},
            {"GripperType", log->get_robotGripper()},
            {"VelocitySetting", std::to_string(velocitySetting)}};
}

// Returns true for an empty list, as std::all_of does.
bool Finite(std::initializer_list<float> values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// Returns true when count is 0. Otherwise values must point to at least count floats.
bool FiniteArray(const float* values, int count) {
    return std::all_of(values, values + count, [](float v) { return std::isfinite(v); });
}

// Teach-in refusals only reach the log; the Add methods return nothing to their caller.
void TeachRefused(const std::string& why) { LogSingleton::instance()->add("IPO:     Teach-in refused: " + why); }

// Move refusals are prefixed with the IPO's name, so the log shows which IPO refused.
void MoveRefused(const IPO& ipo, const std::string& why) {
    LogSingleton::instance()->add(ipo.GetName() + ": Move refused: " + why);
}

// Number, memory and the robot's joint counts; false (logged by the caller) without a
// kinematic to count them.
bool PrepareCommand(IPO& ipo, Command& command, int number, std::string* error) {
    // The joint counts throw without a kinematic. The text comes back through error instead of
    // propagating, so each Add or Move method can log it and return quietly.
    try {
        command.nrRobotJoints = ipo.GetNrRobotJoints();
        command.nrExternalJoints = ipo.GetNrExternalJoints();
    } catch (const std::exception& e) {
        *error = e.what();
        return false;
    }
    // Number and memory are set only once both counts were read.
    command.number = number;
    command.memory = ipo.GetMemory();
    return true;
}

// The motion defaults of commands that no file supplied.
template <typename T>
void PrepareMotion(IPO& ipo, T& command) {
    // Joint velocity limits, offsets and the fixed percentages are all taken from the IPO or the
    // constants when the command is built.
    command.InitJointMaxVelocities(IpoInternals::JointMaxVelocities(ipo));
    command.accPercent = kTeachAcc;
    command.smoothPercent = kTeachSmooth;
    // The abort condition is the literal text "false", the same for every command built in this
    // file.
    command.abortCondition = "false";
    command.jointOffsets = IpoInternals::JointOffset(ipo);
    command.cartesianOffsets = IpoInternals::CartesianOffset(ipo);
}

// An upper cap only: 150 becomes 100 and 40 stays 40.
float CapJointPercent(float percent) { return std::min(percent, kMaxJointPercent); }

// Compared in double and narrowed to float after the min. A request of 200 with a cap of 250 stays
// 200; with a cap of 120 it becomes 120.
float CapCartesian(const IPO& ipo, double velocity) {
    return static_cast<float>(std::min(velocity, IpoInternals::CartesianMaxVelocity(ipo)));
}

std::shared_ptr<CommandRelative> MakeRelative(int frameMode) {
    auto command = std::make_shared<CommandRelative>();
    command->frameMode = frameMode;
    // Joint-frame relatives are typed CMD_JOINT. Base and tool frames are typed CMD_CARTESIAN.
    command->commandType = frameMode == CommandRelative::FrameJoint ? CMD_JOINT : CMD_CARTESIAN;
    return command;
}

// The command numbered and counted, or null once `refuse` logged why not.
template <typename T, typename Refuse>
std::shared_ptr<T> Prepared(IPO& ipo, std::shared_ptr<T> command, int number, Refuse refuse) {
    std::string error;
    // On failure refuse receives the exception text and the command is dropped, so callers only
    // test for null.
    if (!PrepareCommand(ipo, *command, number, &error)) {
        refuse(error);
        return nullptr;
    }
    return command;
}

// The teach-in variant logs refusals as teach-in refusals and uses the caller's command number.
template <typename T>
std::shared_ptr<T> Taught(IPO& ipo, std::shared_ptr<T> command, int number) {
    return Prepared(ipo, std::move(command), number, TeachRefused);
}

template <typename T>
std::shared_ptr<T> TaughtMotion(IPO& ipo, std::shared_ptr<T> command, int number) {
    // Motion defaults are applied only to a prepared command. DIO, gripper and wait commands use
    // Taught directly and get none of them.
    command = Taught(ipo, std::move(command), number);
    if (command) {
        PrepareMotion(ipo, *command);
    }
    return command;
}

// A direct move is always command 0 of the single program it installs.
template <typename T>
std::shared_ptr<T> MoveMotion(IPO& ipo, std::shared_ptr<T> command) {
    // The lambda captures ipo by reference and is called only within this call, before ipo could
    // go away.
    command = Prepared(ipo, std::move(command), 0, [&ipo](const std::string& why) { MoveRefused(ipo, why); });
    if (command) {
        PrepareMotion(ipo, *command);
    }
    return command;
}

// Joint teach-in: a count within the command and finite, non-negative values.
bool JointTeachAccepted(int count, const float* values, float velPercent, const char* what) {
    // The count bounds how many entries are read into the command's jointSet.
    if (count < 0 || count > Command::maxJoints) {
        TeachRefused("joint count " + std::to_string(count) + " outside 0..9");
        return false;
    }
    // A null array is accepted only with count 0. Velocity is checked only from below here; values
    // above 100 are capped later by CapJointPercent.
    if ((count > 0 && values == nullptr) || (values != nullptr && !FiniteArray(values, count)) ||
        !Finite({velPercent}) || velPercent < 0.0f) {
        TeachRefused(std::string(what) + " with a missing, non-finite or negative value");
        return false;
    }
    return true;
}

// Position, ABC orientation and external axes of a Cartesian move.
template <typename Pose>
void SetCartesian(Pose& state, const DataTypes::Vector3& position,
                  const DataTypes::Vector3& orientation, const DataTypes::Vector3& external) {
    // Serves both absolute targets and relative deltas, since both hold a pose, ABC angles and a
    // jointSet.
    state.pose.SetTranslation(position);
    // A, B and C keep the angles as given, and the matrix rotation is built from the same three
    // values, so both forms agree.
    state.A = orientation.x;
    state.B = orientation.y;
    state.C = orientation.z;
    state.pose.SetRotationABCDeg2(orientation.x, orientation.y, orientation.z);
    // The bottom-right element of the pose matrix is set to 1 after translation and rotation were
    // written.
    state.pose(3, 3) = 1.0f;
    // Elements 6 to 8 of jointSet take the external axes, the same slots AddCommandLinear fills
    // from e1 to e3.
    state.jointSet[6] = external.x;
    state.jointSet[7] = external.y;
    state.jointSet[8] = external.z;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Teach-in

void IPO::AppendTaughtCommand(std::shared_ptr<Command> command) {
    // Built before the lock: the robot loop only try-locks, so the lock stays short.
    RobotProgram fresh("new.xml");
    // Saved with the robot's own header, so the file is checked against the robot it
    // was taught on when it is loaded again.
    fresh.headers.push_back(OwnHeader(velocitySetting.load()));
    // The summary and name are also made outside the lock. They are used only if program 0 is
    // created here, and otherwise are discarded.
    ProgramSummary freshSummary{fresh.name, 0};
    std::string freshName = fresh.name;
    bool refused = false;
    {
        // Every change to programs, the counters and the summaries below happens under this lock,
        // so the robot loop's try-lock sees either the old program or the complete new one.
        std::lock_guard<std::mutex> lock(programMutex);
        // Program 0 under execution (or a plan still reading it) keeps its links: the
        // planner follows them on its own thread.
        if (replayRunning.load() || currentPoint.load() != -1 ||
            (pathGenerator && pathGenerator->IsThreadRunning())) {
            // Refused while a replay runs, while a point is current or while the path generator
            // thread is still running. Nothing in programs changes in that case.
            refused = true;
        } else {
            // The first teach-in into an empty list creates program 0 as "new.xml" with the robot
            // header. Later teach-ins append to whatever program 0 already is.
            const bool created = programs.empty();
            if (created) {
                programs.push_back(std::move(fresh));
            }
            RobotProgram& program = programs[0];
            const int n = static_cast<int>(program.commands.size());
            if (n == 0) {
                command->predecessor = 0;  // as the loader links a first command
            } else {
                // Linked where the program ends (the one command whose next is the end),
                // as the loader links what follows a file's last element: behind a closing
                // block that is the block's opener, while the block's last command keeps
                // leading back to it.
                int tail = n - 1;
                // Searches backward for the last command whose successor is end-of-program; if
                // none has it, the last command is the tail. With three commands where command 2
                // ends, tail is 2, its successor becomes 3 and the new command's predecessor is 2.
                for (int i = n - 1; i >= 0; --i) {
                    if (program.commands[static_cast<size_t>(i)]->nextSuccessor == Command::ResultEndOfProgram) {
                        tail = i;
                        break;
                    }
                }
                // n is the index the new command gets, because it is pushed at the end just after
                // this.
                program.commands[static_cast<size_t>(tail)]->nextSuccessor = n;
                command->predecessor = tail;
            }
            program.commands.push_back(std::move(command));
            const int count = n + 1;
            // The counters are atomics stored before infoGeneration changes, so a reader that sees
            // the new generation also sees the new counts.
            programCount.store(static_cast<int>(programs.size()));
            loadedPointCount.store(count);
            // Taken while programMutex is held. Any code that takes both must use the same order,
            // or the two can deadlock.
            std::lock_guard<std::mutex> info(infoMutex);
            if (summaries.empty()) {
                summaries.push_back(std::move(freshSummary));
            }
            // Program 0's summary is updated even when summaries already existed from a loaded
            // file.
            summaries[0].commandCount = count;
            if (created) {
                // The loaded name changes only when program 0 was created here. Appending to a
                // loaded program keeps its name.
                loadedProgramName.swap(freshName);
            }
            // Bumping the generation makes ReadProgramInformation read the summary again on its
            // next call.
            infoGeneration.fetch_add(1);
        }
    }
    // The log line is written after both locks were released.
    if (refused) {
        TeachRefused("a program is running or paused");
        // The command is released here, outside the lock.
    }
}

// Joints from count up to the end keep the values the new command started with.
void IPO::AddCommandJoint(int number, int count, const float* joints, float velPercent) {
    if (!JointTeachAccepted(count, joints, velPercent, "joint motion")) {
        return;
    }
    auto command = TaughtMotion(*this, std::make_shared<CommandJoint>(), number);
    if (!command) {
        return;
    }
    // Velocity is capped only after validation, so 250 % is stored as 100 % while -1 % was already
    // refused.
    command->velJointPercent = CapJointPercent(velPercent);
    for (int j = 0; j < count; ++j) {
        command->target.jointSet[j] = joints[j];
    }
    AppendTaughtCommand(command);
    LogSingleton::instance()->add("IPO:     Added joint motion");
}

void IPO::AddCommandRelativeJoint(int number, int count, const float* deltas, float velPercent) {
    if (!JointTeachAccepted(count, deltas, velPercent, "relative joint motion")) {
        return;
    }
    auto command = TaughtMotion(*this, MakeRelative(CommandRelative::FrameJoint), number);
    if (!command) {
        return;
    }
    command->velJointPercent = CapJointPercent(velPercent);
    for (int j = 0; j < count; ++j) {
        command->delta.jointSet[j] = deltas[j];
    }
    // The three deltas for the log line are copied and widened to double before the command enters
    // the shared program 0, so the log does not read a command already in the program.
    const float* d = command->delta.jointSet;
    const double first[3] = {d[0], d[1], d[2]};
    AppendTaughtCommand(command);
    LogSingleton::instance()->addFormat("IPO:     Added relative joint motion %.1lf %.1lf %.1lf", first[0], first[1],
                                        first[2]);
}

namespace {

// Relative linear teach-in in the base or the tool frame.
std::shared_ptr<CommandRelative> TaughtRelativeLinear(IPO& ipo, int frameMode, int number, float x, float y,
                                                      float z, float velocity) {
    // Here velocity is an absolute Cartesian speed, capped later by CapCartesian. It is not a
    // percentage.
    if (!Finite({x, y, z, velocity}) || velocity < 0.0f) {
        TeachRefused("relative linear motion with a non-finite or negative value");
        return nullptr;
    }
    auto command = TaughtMotion(ipo, MakeRelative(frameMode), number);
    if (!command) {
        return nullptr;
    }
    // Only the translation of the delta is set; its rotation stays as the command was constructed.
    command->delta.pose.SetTranslation(x, y, z);
    command->velCartesian = CapCartesian(ipo, velocity);
    return command;
}

void LogRelativeLinear(float x, float y, float z) {
    LogSingleton::instance()->addFormat("IPO:     Added relative linear motion %.1lf %.1lf %.1lf",
                                        static_cast<double>(x), static_cast<double>(y), static_cast<double>(z));
}

}  // namespace

// The base-frame form. AddCommandRelativeTool takes the same values in the tool frame.
void IPO::AddCommandRelativeLinear(int number, float x, float y, float z, float velocity) {
    auto command = TaughtRelativeLinear(*this, CommandRelative::FrameBase, number, x, y, z, velocity);
    if (command) {
        AppendTaughtCommand(command);
        LogRelativeLinear(x, y, z);
    }
}

void IPO::AddCommandRelativeTool(int number, float x, float y, float z, float velocity) {
    auto command = TaughtRelativeLinear(*this, CommandRelative::FrameTool, number, x, y, z, velocity);
    if (command) {
        AppendTaughtCommand(command);
        LogRelativeLinear(x, y, z);
    }
}

void IPO::AddCommandLinear(int number, float x, float y, float z, float a, float b, float c, float e1, float e2,
                           float e3, float velPercent) {
    // All ten inputs are checked before any command is built, so a refused call changes nothing.
    if (!Finite({x, y, z, a, b, c, e1, e2, e3, velPercent}) || velPercent < 0.0f) {
        TeachRefused("linear motion with a non-finite or negative value");
        return;
    }
    auto command = TaughtMotion(*this, std::make_shared<CommandLinear>(), number);
    if (!command) {
        return;
    }
    command->target.pose.SetTranslation(x, y, z);
    command->target.A = a;
    command->target.B = b;
    command->target.C = c;
    // The matrix rotation is derived from the A, B and C set just above, so those fields must be
    // written first.
    command->target.UpdateMatrixFromABC();
    command->target.jointSet[6] = e1;
    command->target.jointSet[7] = e2;
    command->target.jointSet[8] = e3;
    // The percent maps linearly onto kTeachLinearFullSpeed and is then capped: 100 % gives 150
    // mm/s unless the Cartesian maximum is lower.
    command->velCartesian = CapCartesian(*this, static_cast<double>(velPercent) / 100.0 * kTeachLinearFullSpeed);
    // The logged velocity is the capped value stored in the command, not the requested percent.
    const double velocity = command->velCartesian;
    AppendTaughtCommand(command);
    LogSingleton::instance()->addFormat(
        "IPO:     Added Command Linear: %.1lf %.1lf %.1lf --  %.1lf %.1lf %.1lf  with %.1lf mm/s", static_cast<double>(x),
        static_cast<double>(y), static_cast<double>(z), static_cast<double>(a), static_cast<double>(b),
        static_cast<double>(c), velocity);
}

// Channel 64 is refused with the 0..63 message and nothing is appended.
void IPO::AddCommandDIO(int number, int channel, bool state) {
    if (channel < 0 || channel >= kNrOutputs) {
        TeachRefused("output channel " + std::to_string(channel) + " outside 0..63");
        return;
    }
    auto command = Taught(*this, std::make_shared<CommandDIO>(), number);
    if (!command) {
        return;
    }
    command->channel = channel;
    command->state = state;
    // Every taught DIO command is marked as an output.
    command->isDOut = true;
    AppendTaughtCommand(command);
    LogSingleton::instance()->addFormat("IPO:     Added CommandDIO ch: %d state: %d", channel, state ? 1 : 0);
}

// Exactly three gripper values are read from the array.
void IPO::AddCommandGripper(int number, const float* gripper) {
    if (gripper == nullptr || !FiniteArray(gripper, 3)) {
        TeachRefused("gripper values missing or not finite");
        return;
    }
    auto command = Taught(*this, std::make_shared<CommandGripper>(), number);
    if (!command) {
        return;
    }
    // Percent, as a program file's gripper position is held.
    for (int i = 0; i < 3; ++i) {
        // Each value is clamped to 0..100, so -5 becomes 0 and 120 becomes 100. Non-finite values
        // were already refused.
        command->position[i] = std::min(std::max(gripper[i], 0.0f), 100.0f);
    }
    const double first = command->position[0];
    AppendTaughtCommand(command);
    LogSingleton::instance()->addFormat("IPO:     Added CommandGripper %.1lf", first);
}

// No input is refused here. Any millisecond value is clamped instead, so only a failed preparation
// stops the append.
void IPO::AddCommandWait(int number, long milliseconds) {
    auto command = Taught(*this, std::make_shared<CommandWait>(), number);
    if (!command) {
        return;
    }
    // The range a file's wait can hold.
    const long clamped =
        std::min(std::max(milliseconds, 0L), static_cast<long>(std::numeric_limits<std::int32_t>::max()));
    command->waitType = CommandWait::WaitTime;
    command->waitTime = static_cast<std::int32_t>(clamped);
    AppendTaughtCommand(command);
    LogSingleton::instance()->addFormat("IPO:     Added CommandWait %ld ms", clamped);
}

void IPO::TouchUpLastCommand() { LogSingleton::instance()->add("IPO:     TouchUp - not implemented yet"); }

// ---------------------------------------------------------------------------------------
// Direct moves

void IPO::InstallMove(std::shared_ptr<Command> command) {
    // A direct move is a program of one command: its predecessor is its own index 0 and its
    // successor is end-of-program.
    command->predecessor = 0;
    command->nextSuccessor = Command::ResultEndOfProgram;
    std::vector<RobotProgram> list(1);
    list[0].commands.push_back(std::move(command));
    // Install receives a one-program list with this single command, replacing what was loaded
    // before.
    Install(std::move(list), 0);
}

namespace {

// What every direct move checks after the deletion: a velocity worth moving at.
bool MoveVelocityAccepted(const IPO& ipo, float velocity) {
    // A non-finite velocity is logged. A finite velocity at or below the minimum returns false
    // without a log line.
    if (!std::isfinite(velocity)) {
        MoveRefused(ipo, "velocity is not finite");
        return false;
    }
    return velocity > kMinMoveVelocity;
}

// Every direct move first deletes what is loaded, even when it then does not move.
bool ClearedForMove(IPO& ipo, float velocity) {
    // Deletion comes before any check, so even a refused move leaves the IPO with nothing loaded.
    ipo.DeleteAll();
    return MoveVelocityAccepted(ipo, velocity);
}

}  // namespace

void IPO::MoveJoint(const float* joints, float velPercent) {
    if (!ClearedForMove(*this, velPercent)) {
        return;
    }
    // All maxJoints values are read, unlike teach-in, which takes a count.
    if (joints == nullptr || !FiniteArray(joints, Command::maxJoints)) {
        MoveRefused(*this, "joint target missing or not finite");
        return;
    }
    auto command = MoveMotion(*this, std::make_shared<CommandJoint>());
    if (!command) {
        return;
    }
    command->velJointPercent = CapJointPercent(velPercent);
    // Every jointSet entry is overwritten, including the external axes.
    std::copy(joints, joints + Command::maxJoints, command->target.jointSet);
    InstallMove(command);
}

void IPO::MoveLinear(DataTypes::Vector3 position, DataTypes::Vector3 orientation, DataTypes::Vector3 external,
                     float velocity) {
    if (!ClearedForMove(*this, velocity)) {
        return;
    }
    // Velocity was already checked by ClearedForMove. Only the target is checked here.
    if (!Finite({position.x, position.y, position.z, orientation.x, orientation.y, orientation.z, external.x,
                 external.y, external.z})) {
        MoveRefused(*this, "linear target not finite");
        return;
    }
    auto command = MoveMotion(*this, std::make_shared<CommandLinear>());
    if (!command) {
        return;
    }
    SetCartesian(command->target, position, orientation, external);
    // Unlike AddCommandLinear, the velocity is an absolute speed, capped directly.
    command->velCartesian = CapCartesian(*this, velocity);
    InstallMove(command);
}

void IPO::MoveRelativeJoint(const float* deltas, float velPercent) {
    if (!ClearedForMove(*this, velPercent)) {
        return;
    }
    if (deltas == nullptr || !FiniteArray(deltas, Command::maxJoints)) {
        MoveRefused(*this, "joint distances missing or not finite");
        return;
    }
    auto command = MoveMotion(*this, MakeRelative(CommandRelative::FrameJoint));
    if (!command) {
        return;
    }
    command->velJointPercent = CapJointPercent(velPercent);
    // The whole delta jointSet comes from the caller, so joints meant to stay must be passed as 0.
    std::copy(deltas, deltas + Command::maxJoints, command->delta.jointSet);
    InstallMove(command);
}

namespace {

std::shared_ptr<CommandRelative> RelativeCartesianMove(IPO& ipo, int frameMode, const DataTypes::Vector3& translation,
                                                       const DataTypes::Vector3& rotation,
                                                       const DataTypes::Vector3& external, float velocity) {
    // Called only after ClearedForMove, so a refusal here still leaves the IPO empty.
    if (!Finite({translation.x, translation.y, translation.z, rotation.x, rotation.y, rotation.z, external.x,
                 external.y, external.z})) {
        MoveRefused(ipo, "relative distance not finite");
        return nullptr;
    }
    auto command = MoveMotion(ipo, MakeRelative(frameMode));
    if (!command) {
        return nullptr;
    }
    // The rotation is kept with the move; the relative move itself never turns the tool.
    SetCartesian(command->delta, translation, rotation, external);
    // The velocity was validated by the caller, ClearedForMove, before this function runs.
    command->velCartesian = CapCartesian(ipo, velocity);
    return command;
}

}  // namespace

void IPO::MoveRelativeBase(DataTypes::Vector3 translation, DataTypes::Vector3 rotation, DataTypes::Vector3 external,
                           float velocity) {
    if (!ClearedForMove(*this, velocity)) {
        return;
    }
    // The base-frame form. MoveRelativeTool passes the tool frame with the same arguments.
    auto command = RelativeCartesianMove(*this, CommandRelative::FrameBase, translation, rotation, external, velocity);
    if (command) {
        InstallMove(command);
    }
}

void IPO::MoveRelativeTool(DataTypes::Vector3 translation, DataTypes::Vector3 rotation, DataTypes::Vector3 external,
                           float velocity) {
    if (!ClearedForMove(*this, velocity)) {
        return;
    }
    auto command = RelativeCartesianMove(*this, CommandRelative::FrameTool, translation, rotation, external, velocity);
    if (command) {
        InstallMove(command);
    }
}

// ---------------------------------------------------------------------------------------
// Program information and files

void IPO::GetProgramInformation(std::string* programName, int* count, int* point) const {
    // The active index is read before the lock. An index outside the summaries falls back to
    // summary 0.
    const int active = activeProgram.load();
    std::lock_guard<std::mutex> lock(infoMutex);
    // With no summaries, none of the outputs is written and the caller's values stay as they were.
    if (summaries.empty()) {
        return;
    }
    // The summaries are replaced together with the list, so the active index lies
    // inside them unless the list changed since it was read.
    const ProgramSummary& summary =
        summaries[static_cast<size_t>(active >= 0 && active < static_cast<int>(summaries.size()) ? active : 0)];
    // Each output is optional: a null pointer skips it.
    if (programName != nullptr) *programName = summary.name;
    if (count != nullptr) *count = summary.commandCount;
    // The current point comes from its atomic, not from the summary.
    if (point != nullptr) *point = currentPoint.load();
}

// A poll for a caller that keeps seen between calls. Only when the generation or active program
// changed does it try the lock, and it never blocks; if the lock is busy, seen stays old and the
// next call retries.
void IPO::ReadProgramInformation(ProgramInfoSeen& seen, std::string* programName, int* count, int* point) const {
    const int active = activeProgram.load();
    if (infoGeneration.load() != seen.generation || active != seen.activeProgram) {
        std::unique_lock<std::mutex> lock(infoMutex, std::try_to_lock);
        if (lock.owns_lock()) {
            // The generation is read again under the lock, so an update that finished just before
            // is not read twice.
            seen.generation = infoGeneration.load();
            seen.activeProgram = active;
            // loaded is kept in seen, so later calls without changes still know whether to report
            // the point.
            seen.loaded = !summaries.empty();
            if (seen.loaded) {
                const ProgramSummary& summary =
                    summaries[static_cast<size_t>(active >= 0 && active < static_cast<int>(summaries.size()) ? active
                                                                                                          : 0)];
                // Name and count are written only when they changed, so a caller must keep the
                // values from earlier calls.
                if (programName != nullptr) programName->assign(summary.name);
                if (count != nullptr) *count = summary.commandCount;
            }
        }
    }
    // The point is refreshed on every call once a program was seen loaded, whether or not the lock
    // was taken.
    if (seen.loaded && point != nullptr) *point = currentPoint.load();
}

void IPO::DeleteProgramFile(const char* fileName) {
    LogSingleton* log = LogSingleton::instance();
    // A null name becomes an empty one and goes through the same checks.
    const std::string target = fileName != nullptr ? fileName : "";
    const std::string path = log->get_rootPath() + "Data/Programs/" + target;
    // Only program files below the programs folder: never a folder, never outside.
    if (Filesystem::IsSafeRelativePath(target) && Filesystem::IsFile(path) && Filesystem::Delete(path)) {
        log->add("Deleted file " + target);
        log->DisplayAndServerSetMessage("Deleted file " + target);
        return;
    }
    // Any failed check or failed deletion gives this same message in the log and on the display.
    log->add("Error: Could not delete file " + target);
    log->DisplayAndServerSetMessage("Error: Could not delete file " + target);
}
