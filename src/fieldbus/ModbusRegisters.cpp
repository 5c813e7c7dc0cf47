// Input and holding registers: refreshed before a read; holding registers act after a write.
#include "kinematics/KinematicErrorTexts.h"
#include "core/LogSingleton.h"
#include "ModbusHandlers.h"
#include "fieldbus/ModbusServer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>

namespace Modbus {

using Detail::RecordOf;
using Detail::Snapshot;
using Detail::Walk;

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

// Watchdog formats handed to Walk. Each gets the address where the walk gave up.
const char* const kReadInputWatchdog =
    "ERROR: Modbus Watchdog overflow detected: possible infinite loop while reading input register %d. Leaving loop.";
const char* const kReadHoldingWatchdog =
    "ERROR: Modbus Watchdog overflow detected: possible infinite loop while reading holding register %d. Leaving "
    "loop.";
const char* const kWriteHoldingWatchdog =
    "ERROR: Modbus Watchdog overflow detected: possible infinite loop while writing holding register %d. Leaving "
    "loop.";

// Exchange areas shared by both tables: 16 single-register numbers at 440..455, then 16 position
// blocks of 16 registers at 456..711 (456 + 16*16 - 1 = 711).
constexpr int kNumberFirst = 440;
constexpr int kNumberLast = 455;
constexpr int kPositionFirst = 456;
constexpr int kPositionLast = 711;
constexpr int kPositionSize = 16;

// Builds the variable name in a 16-byte buffer. snprintf cuts a longer result short instead of
// overrunning. For example, "mb_num_r%d" with 3 gives "mb_num_r3".
std::string ExchangeName(const char* format, int n) {
    char name[16];
    std::snprintf(name, sizeof(name), format, n);
    return name;
}

// Saturates the scaled value to a 32-bit integer and spreads it over two registers: Lower16 at
// `at`, Upper16 at `at + 1`. The pair always takes two table entries, so `at + 1` must lie in the
// table.
void PutPair(std::uint16_t* r, int at, double scaled) {
    const std::int32_t v = SaturateToInt32(static_cast<float>(scaled));
    r[at] = Lower16(v);
    r[at + 1] = Upper16(v);
}

// Per-module blocks: the role groups in register order, each with its first register and size.
struct Group {
    // Index into the layout's count and first arrays.
    int role;
    // Register that shows the group's first module.
    int first;
    // Registers reserved for the group. Modules beyond this many are not shown.
    int slots;
};

// Clears from..to first, so slots without a module read 0. Then each slot whose module exists per
// RecordOf gets value(record). For example, with two external axes in three slots at 31, registers
// 31 and 32 are filled and 33 stays 0.
template <typename Value>
void FillModules(std::uint16_t* r, const ModuleLayout& m, const Group* groups, int groupCount, int from, int to,
                 Value value) {
    std::fill(r + from, r + to + 1, 0);
    for (int g = 0; g < groupCount; ++g) {
        for (int k = 0; k < groups[g].slots; ++k) {
            const int record = RecordOf(m, groups[g].role, k);
            if (record >= 0) r[groups[g].first + k] = value(record);
        }
    }
}

// The number register n of a "mb_num_" variable: nearest integer, negative reads 0. A
// missing variable leaves the register as it is.
void ReadNumber(const Control::ProgramVariables& variables, std::uint16_t* r, int a, const char* format) {
    // The variable number is the offset from 440 plus one, so 440 reads variable 1 and 455 reads
    // variable 16.
    const auto variable = variables.GetVariable(ExchangeName(format, a - kNumberFirst + 1));
    if (variable) r[a] = UnsignedRegister(static_cast<double>(SaturateToInt32(std::round(variable->value))));
}

// The 16 registers of a position block from its variable; returns the block's last address.
int ReadPosition(const Control::ProgramVariables& variables, std::uint16_t* r, int a, const char* format) {
    // Any address inside a block selects the whole block. For example, 475 gives n = (475-456)/16
    // + 1 = 2 and base 472, so 472..487 are refreshed together.
    const int n = (a - kPositionFirst) / kPositionSize + 1;
    const int base = kPositionFirst + (n - 1) * kPositionSize;
    const auto variable = variables.GetVariable(ExchangeName(format, n));
    if (variable) {
        const DataTypes::RobotState& s = variable->state;
        // Joints go to offsets 0..8, translation to 9..11 and A/B/C to 12..14, each in tenths.
        // Offset 15 is not written on a read and keeps what the table holds.
        for (int j = 0; j < 9; ++j) r[base + j] = SignedRegister(s.jointSet[j] * 10.0f);
        r[base + 9] = SignedRegister(s.pose(0, 3) * 10.0f);
        r[base + 10] = SignedRegister(s.pose(1, 3) * 10.0f);
        r[base + 11] = SignedRegister(s.pose(2, 3) * 10.0f);
        r[base + 12] = SignedRegister(s.A * 10.0f);
        r[base + 13] = SignedRegister(s.B * 10.0f);
        r[base + 14] = SignedRegister(s.C * 10.0f);
    }
    // Returned even when the variable is missing, so the walk skips the rest of the block either
    // way.
    return base + kPositionSize - 1;
}

// Keeps what follows the last slash, ignoring slashes among the final two characters so a
// directory's trailing slash stays with its name. For example, "a/b/c/" gives "c/" and "dir/prog"
// gives "prog". Names of up to two characters come back unchanged.
std::string ShownEntryName(const std::string& name) {
    if (name.size() <= 2) return name;
    const size_t slash = name.rfind('/', name.size() - 3);
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Runs one handler body and turns any exception into a single log line with the handler name,
// start and count. The walk ends there, and registers already filled keep their new values.
template <typename Body>
void Guarded(const char* handler, std::uint16_t start, int count, Body body) {
    try {
        body();
    } catch (const std::exception& e) {
        Log()->addFormat("Exception in Modbus::%s (address %d, num %d): %s", handler, start, count, e.what());
    } catch (int code) {
        // The kinematic reports by int codes.
        Log()->addFormat("Exception in Modbus::%s (address %d, num %d): %s", handler, start, count,
                         KinematicErrorText(code).c_str());
    } catch (...) {
        Log()->addFormat("Exception in Modbus::%s (address %d, num %d): %s", handler, start, count,
                         "unknown exception");
    }
}

}  // namespace

// ------------------------------------------------------------------------------ input registers

void ModbusServer::OnReadInputRegisters(std::uint16_t start, int count) {
    // Only the requested part of the input table is refreshed. The Snapshot makes each state,
    // module, interpreter or loop query happen at most once, however many blocks in the range need
    // it.
    Guarded("OnReadInputRegisters", start, count, [&] {
        const Controller& controller = Facets();
        Control::RobotStatus& status = controller.Status();
        Control::ProgramCommands& programs = controller.Programs();
        Control::ProgramVariables& programVariables = controller.Variables();
        Snapshot snap(status);
        std::uint16_t* r = table.input;
        // Each block branch returns its last address so Walk jumps past it. A request starting
        // inside a block still refreshes the whole block, including registers before or after the
        // requested range.
        Walk(kInputRegisterCount, start, count, kReadInputWatchdog, [&](int a) -> int {
            // Per-module error codes: six joint slots at 25, then three external axes at 31, three
            // grippers at 34, four platforms at 37 and three DIO modules at 41.
            if (a >= 25 && a <= 43) {
                static const Group groups[] = {{ModuleLayout::RobotJoint, 25, 6}, {ModuleLayout::ExternalAxis, 31, 3},
                                               {ModuleLayout::Gripper, 34, 3},    {ModuleLayout::Platform, 37, 4},
                                               {ModuleLayout::DIO, 41, 3}};
                const ModuleLayout& m = snap.Modules();
                FillModules(r, m, groups, 5, 25, 43, [&](int rec) { return Lower16(m.errorCodes[rec]); });
                return 43;
            }
            if (a >= 44 && a <= 91) {
                // Three 16-register blocks share one group layout, offset from their start: board
                // temperatures at 44, motor temperatures at 60, currents at 76. For example,
                // address 70 selects from = 60 and returns 75.
                const int from = a < 60 ? 44 : (a < 76 ? 60 : 76);
                const Group groups[] = {{ModuleLayout::RobotJoint, from, 6}, {ModuleLayout::ExternalAxis, from + 6, 3},
                                        {ModuleLayout::Gripper, from + 9, 3}, {ModuleLayout::Platform, from + 12, 4}};
                const ModuleLayout& m = snap.Modules();
                const DataTypes::RobotState& s = snap.State();
                if (from == 44) {
                    // Temperatures are signed tenths.
                    FillModules(r, m, groups, 4, 44, 59, [&](int rec) { return SignedRegister(s.boardTemps[rec] * 10.0f); });
                } else if (from == 60) {
                    FillModules(r, m, groups, 4, 60, 75, [&](int rec) { return SignedRegister(s.motorTemps[rec] * 10.0f); });
                } else {
                    FillModules(r, m, groups, 4, 76, 91, [&](int rec) { return Lower16(s.currents[rec]); });
                }
                return from + 15;
            }
            // The cartesian pose as six 32-bit pairs in hundredths: translation at 130..135, A/B/C
            // at 136..141.
            if (a >= 130 && a <= 141) {
                const DataTypes::RobotState& s = snap.State();
                PutPair(r, 130, s.pose(0, 3) * 100.0f);
                PutPair(r, 132, s.pose(1, 3) * 100.0f);
                PutPair(r, 134, s.pose(2, 3) * 100.0f);
                PutPair(r, 136, s.A * 100.0f);
                PutPair(r, 138, s.B * 100.0f);
                PutPair(r, 140, s.C * 100.0f);
                return 141;
            }
            if (a >= 142 && a <= 165) {
                const DataTypes::RobotState& s = snap.State();
                // Nine joint pairs at 142..159, then three gripper pairs at 160..165, all in
                // hundredths.
                for (int j = 0; j < 9; ++j) PutPair(r, 142 + 2 * j, s.jointSet[j] * 100.0f);
                for (int g = 0; g < 3; ++g) PutPair(r, 160 + 2 * g, s.gripper[g] * 100.0f);
                return 165;
            }
            if (a >= 207 && a <= 210) {
                const DataTypes::RobotState& s = snap.State();
                for (int w = 0; w < 4; ++w) {
                    unsigned mask = 0;
                    // Input 16*w+b becomes bit b of register 207+w, so 64 inputs fill four
                    // registers. For example, input 17 is bit 1 of register 208.
                    for (int b = 0; b < 16; ++b) mask |= s.DIn[16 * w + b] ? (1u << b) : 0u;
                    r[207 + w] = static_cast<std::uint16_t>(mask);
                }
                return 210;
            }
            if (a >= 333 && a <= 364) {
                // Each text field takes 32 registers.
                StringToRegisters(ShownEntryName(programs.GetSelectedEntryName()), r + 333, 32);
                return 364;
            }
            if (a >= 365 && a <= 396) {
                StringToRegisters(programs.GetBrowserDirectory(), r + 365, 32);
                return 396;
            }
            if (a >= 400 && a <= 431) {
                std::string message;
                status.GetDisplayMessage(message);
                StringToRegisters(message, r + 400, 32);
                return 431;
            }
            // Single-register branches return a itself, so the walk moves on by one address.
            if (a >= kNumberFirst && a <= kNumberLast) {
                ReadNumber(programVariables, r, a, "mb_num_r%d");
                return a;
            }
            if (a >= kPositionFirst && a <= kPositionLast) return ReadPosition(programVariables, r, a, "mb_pos_r%d");
            switch (a) {
                case 0: r[a] = Lower16(versionMajor); break;
                case 1: r[a] = Lower16(versionMinor); break;
                case 2: r[a] = Lower16(versionBuild); break;
                case 3: r[a] = MODBUS_MAPPING_VERSION; break;
                // Even addresses 4..12 carry system variables 0..4 via (a-4)/2. The odd addresses
                // between them read 0.
                case 4: case 6: case 8: case 10: case 12:
                    r[a] = Lower16(status.GetSystemVar((a - 4) / 2));
                    break;
                case 5: case 7: case 9: case 11: r[a] = 0; break;
                // Loop figures are fixed point. For example, a cycle time of 1.5 ms reads 15.
                case 13: r[a] = UnsignedRegister(snap.Loop().cycleTimeMs * 10.0); break;
                case 14: r[a] = UnsignedRegister(snap.Loop().maxCycleTimeUs * 0.01); break;
                case 15: r[a] = UnsignedRegister(snap.Loop().frequencyHz * 100.0); break;
                case 16: r[a] = UnsignedRegister(snap.Loop().workload * 100.0); break;
                case 20: r[a] = UnsignedRegister(snap.Modules().count[ModuleLayout::RobotJoint]); break;
                case 21: r[a] = UnsignedRegister(snap.Modules().count[ModuleLayout::ExternalAxis]); break;
                case 22: r[a] = UnsignedRegister(snap.Modules().count[ModuleLayout::Gripper]); break;
                case 23: r[a] = UnsignedRegister(snap.Modules().count[ModuleLayout::Platform]); break;
                case 24: r[a] = UnsignedRegister(snap.Modules().count[ModuleLayout::DIO]); break;
                case 92: r[a] = UnsignedRegister(snap.Modules().supplyVoltage * 0.1); break;
                case 93: r[a] = Lower16(snap.State().currentAll); break;
                case 95: r[a] = FromKinematicState(snap.State().kinState); break;
                case 96: r[a] = FromOperationMode(status.GetOperationMode()); break;
                case 262: r[a] = UnsignedRegister(snap.Main().programCount); break;
                case 263: r[a] = Lower16(snap.Main().activeProgram); break;
                case 264: r[a] = UnsignedRegister(snap.Main().activeCommandCount); break;
                case 265: r[a] = Lower16(snap.Main().currentPoint); break;
                case 266: r[a] = FromIPOStopReason(snap.Main().stopReason); break;
                case 331: r[a] = UnsignedRegister(programs.GetBrowserEntryCount()); break;
                case 332: r[a] = UnsignedRegister(programs.GetBrowserSelection()); break;
                // Unmapped addresses keep whatever the table holds, which is 0 after ResetTable.
                default: break;
            }
            return a;
        });
    });
}

// ------------------------------------------------------------------------------ holding registers

void ModbusServer::OnReadHoldingRegisters(std::uint16_t start, int count) {
    // Holding registers are refreshed from the controller before a read, so the PLC reads back the
    // value in use, which can differ from what it last wrote.
    Guarded("OnReadHoldingRegisters", start, count, [&] {
        const Controller& controller = Facets();
        Control::RobotStatus& status = controller.Status();
        Control::ProgramCommands& programs = controller.Programs();
        Control::ProgramVariables& programVariables = controller.Variables();
        Snapshot snap(status);
        std::uint16_t* r = table.holding;
        Walk(kHoldingRegisterCount, start, count, kReadHoldingWatchdog, [&](int a) -> int {
            if (a >= 181 && a <= 186) {
                float v[3] = {};
                status.GetVelocities(v[0], v[1], v[2]);
                // Three velocities as pairs in tenths at 181..186, the same place a write takes
                // them from.
                for (int e = 0; e < 3; ++e) PutPair(r, 181 + 2 * e, v[e] * 10.0f);
                return 186;
            }
            if (a >= 200 && a <= 206) {
                const DataTypes::RobotState& s = snap.State();
                for (int w = 0; w < 7; ++w) {
                    unsigned mask = 0;
                    // Seven registers hold up to 112 global signals. Bits at or beyond SIGNALS_CNT
                    // stay 0.
                    for (int b = 0; b < 16 && 16 * w + b < SIGNALS_CNT; ++b) mask |= s.GSig[16 * w + b] ? (1u << b) : 0u;
                    r[200 + w] = static_cast<std::uint16_t>(mask);
                }
                return 206;
            }
            if (a >= 207 && a <= 210) {
                const DataTypes::RobotState& s = snap.State();
                for (int w = 0; w < 4; ++w) {
                    unsigned mask = 0;
                    // Manual outputs use the same bit layout as the inputs at 207 in the input
                    // table.
                    for (int b = 0; b < 16; ++b) mask |= s.DOut[16 * w + b] ? (1u << b) : 0u;
                    r[207 + w] = static_cast<std::uint16_t>(mask);
                }
                return 210;
            }
            if (a >= 267 && a <= 298) {
                // Loaded program name of the main interpreter, and at 299 that of the logic
                // interpreter.
                StringToRegisters(snap.Main().loadedName, r + 267, 32);
                return 298;
            }
            if (a >= 299 && a <= 330) {
                StringToRegisters(snap.Logic().loadedName, r + 299, 32);
                return 330;
            }
            if (a >= kNumberFirst && a <= kNumberLast) {
                // The holding table shows the "w" variables, which a write sets too, so the PLC
                // reads back its own numbers. The input table shows the "r" ones.
                ReadNumber(programVariables, r, a, "mb_num_w%d");
                return a;
            }
            if (a >= kPositionFirst && a <= kPositionLast) return ReadPosition(programVariables, r, a, "mb_pos_w%d");
            switch (a) {
                // The override is shown in hundredths, so 50.0 reads 5000.
                case 187: r[a] = UnsignedRegister(status.GetOverride() * 100.0); break;
                case 188: r[a] = FromMotionType(status.GetMotionType()); break;
                case 260: r[a] = FromRunState(snap.Main().runState); break;
                case 261: r[a] = FromReplayMode(snap.Main().replayMode); break;
                case 332: r[a] = UnsignedRegister(programs.GetBrowserSelection()); break;
                default: break;
            }
            return a;
        });
    });
}

// Runs after the request's values have landed in the holding table. Each handled block takes its
// value from r and turns it into a controller command.
void ModbusServer::OnWriteHoldingRegisters(std::uint16_t start, int count) {
    Guarded("OnWriteHoldingRegisters", start, count, [&] {
        const Controller& controller = Facets();
        Control::RobotStatus& status = controller.Status();
        Control::MotionCommands& motion = controller.Motion();
        Control::ProgramCommands& programs = controller.Programs();
        Control::IoCommands& io = controller.Io();
        Control::ProgramVariables& programVariables = controller.Variables();
        std::uint16_t* r = table.holding;
        // Last requested address, used to tell which velocity pairs this request touched. For
        // example, start 183 and count 2 give end 184.
        const int end = static_cast<int>(start) + count - 1;
        Walk(kHoldingRegisterCount, start, count, kWriteHoldingWatchdog, [&](int a) -> int {
            if (a >= 181 && a <= 186) {
                // Only the pairs this request wrote become the PLC's velocities.
                for (int e = 0; e < 3; ++e) {
                    const int low = 181 + 2 * e;
                    // A pair counts as written if either of its registers lies in start..end. With
                    // start 183 and count 2, only e = 1 (183/184) qualifies, and the other two
                    // keep their earlier values.
                    if (low + 1 >= static_cast<int>(start) && low <= end) {
                        // Stored raw; GetExternalJointVelocity and SetVelocities read it as
                        // tenths.
                        plcVelocity[e].store(ToInt(r[low], r[low + 1]));
                    }
                }
                // Refused while the drives are off or a program runs, on every write: the PLC
                // reads the velocities in use back (181-186).
                (void)motion.SetVelocities(plcVelocity[0].load() * 0.1f, plcVelocity[1].load() * 0.1f,
                                           plcVelocity[2].load() * 0.1f);
                return 186;
            }
            if (a >= 200 && a <= 206) {
                // Signal words are handled one address at a time, so a partial write applies only
                // the words the request reached.
                const int w = a - 200;
                // The PLC reads them back; none is out of range here.
                for (int b = 0; b < 16 && 16 * w + b < SIGNALS_CNT; ++b) {
                    (void)io.SetGlobalSignal(16 * w + b, ((r[a] >> b) & 1) != 0);
                }
                return a;
            }
            if (a >= 207 && a <= 210) {
                const int w = a - 207;
                // The PLC reads them back; a refused one (the brake output) has its line in the log.
                for (int b = 0; b < 16; ++b) (void)io.SetManualDOut(16 * w + b, ((r[a] >> b) & 1) != 0);
                return a;
            }
            // A refused name leaves the block reading the loaded name at the next read; only
            // a load handed on (not a browser move) goes into the project.
            if (a >= 267 && a <= 298) {
                // The whole 32-register name is taken even if the request wrote only part of it,
                // and the block is handled once.
                if (programs.LoadProgram(Interpreter::Main, StringFromRegisters(r + 267, 32)).IsDeferred()) {
                    TellPlc(programs.SaveProject());
                }
                return 298;
            }
            if (a >= 299 && a <= 330) {
                if (programs.LoadProgram(Interpreter::Logic, StringFromRegisters(r + 299, 32)).IsDeferred()) {
                    TellPlc(programs.SaveProject());
                }
                return 330;
            }
            if (a >= kNumberFirst && a <= kNumberLast) {
                // The register is read as signed 16 bits, so 65535 stores -1.
                programVariables.SetNumber(ExchangeName("mb_num_w%d", a - kNumberFirst + 1), static_cast<std::int16_t>(r[a]));
                return a;
            }
            if (a >= kPositionFirst && a <= kPositionLast) {
                const int n = (a - kPositionFirst) / kPositionSize + 1;
                const int base = kPositionFirst + (n - 1) * kPositionSize;
                const auto stored = programVariables.GetVariable(ExchangeName("mb_pos_w%d", n));
                if (stored) {
                    // A copy of the stored variable is changed and stored back, so its other
                    // fields keep their values.
                    Programs::MemoryPosition variable = *stored;
                    // Signed tenths. For example, 123 becomes 12.3 and 65535 becomes -0.1.
                    auto value = [&](int offset) { return static_cast<std::int16_t>(r[base + offset]) * 0.1f; };
                    DataTypes::RobotState& s = variable.state;
                    for (int j = 0; j < 9; ++j) s.jointSet[j] = value(j);
                    s.pose.SetTranslation(value(9), value(10), value(11));
                    s.A = value(12);
                    s.B = value(13);
                    s.C = value(14);
                    // The rotation is rebuilt from A/B/C after the translation is set, so the pose
                    // matrix matches both.
                    s.pose.SetRotationABCDeg(s.A, s.B, s.C);
                    // Offset 15 chooses what is stored: 0 unchanged content, 1 joints, 2
                    // cartesian. Any other value stores nothing, and the edited copy is dropped.
                    switch (r[base + 15]) {
                        case 0: programVariables.StoreVariable(variable, Programs::ContentUnchanged); break;
                        case 1: programVariables.StoreVariable(variable, Programs::ContentJoints); break;
                        case 2: programVariables.StoreVariable(variable, Programs::ContentCartesian); break;
                        default: break;
                    }
                }
                return base + kPositionSize - 1;
            }
            switch (a) {
                case 187: {
                    // The register is in hundredths, clamped to 0..100. For example, 5000 gives
                    // 50.0 and 20000 gives 100.
                    const float wanted = std::clamp(static_cast<float>(r[a]) * 0.01f, 0.0f, 100.0f);
                    // A difference of 0.1 or less is ignored, so writing back the value just read
                    // neither commands nor saves the project.
                    if (std::fabs(wanted - status.GetOverride()) > 0.1f) {
                        TellPlc(motion.SetOverride(wanted));
                        TellPlc(programs.SaveProject());
                    }
                    break;
                }
                case 188: TellPlc(motion.SetMotionType(ToMotionType(r[a]))); break;
                case 260:
                    // ToRunState 2 starts, 0 pauses, and any other value stops.
                    switch (ToRunState(r[a])) {
                        case 2: TellPlc(programs.StartProgram()); break;
                        case 0: TellPlc(programs.PauseProgram()); break;
                        default: TellPlc(programs.StopProgram()); break;
                    }
                    break;
                case 261: {
                    const int mode = ToReplayMode(r[a]);
                    // Only a changed mode is sent and saved.
                    if (mode != status.GetInterpreterInfo(Interpreter::Main).replayMode) {
                        TellPlc(programs.SetReplayMode(mode));
                        TellPlc(programs.SaveProject());
                    }
                    break;
                }
                case 332: TellPlc(programs.SetBrowserSelection(r[a])); break;
                default: break;
            }
            return a;
        });
    });
}

}  // namespace Modbus
