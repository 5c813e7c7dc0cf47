// Coils and discrete inputs: status bits before a read, commands after a coil write.
#include "kinematics/KinematicErrorTexts.h"
#include "core/LogSingleton.h"
#include "ModbusHandlers.h"
#include "fieldbus/ModbusServer.h"

#include <algorithm>
#include <exception>

namespace Modbus {

using Detail::RecordOf;
using Detail::Snapshot;
using Detail::Walk;

namespace Detail {
// Logs format with its one %d filled by address.
void LogWatchdog(const char* format, int address) { LogSingleton::instance()->addFormat(format, address); }
}  // namespace Detail

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

// Watchdog line for a read: its %d takes the address being read.
const char* const kReadBitsWatchdog =
    "ERROR: Modbus Watchdog overflow detected: possible infinite loop while reading coil/discrete input %d. "
    "Leaving loop.";
const char* const kWriteCoilsWatchdog =
    "ERROR: Modbus Watchdog overflow detected: possible infinite loop while writing coil %d. Leaving loop.";

// Fills the block from..to with value(address); returns to.
template <typename Value>
int FillBits(std::uint8_t* bits, int from, int to, Value value) {
    // Every bit of the block is written, also those before the requested start, and to is returned
    // so the walk goes on after the block. For example, a read starting at 25 fills 20..30 and
    // returns 30.
    for (int a = from; a <= to; ++a) bits[a] = value(a) ? 1 : 0;
    return to;
}

}  // namespace

// Only a refusal reaches the PLC's message text; an accepted command says nothing.
void ModbusServer::TellPlc(const Control::CommandResult& result) {
    if (result.IsRefused()) Log()->DisplayAndServerSetMessage("Modbus: " + result.reason);
}

// Compares against previousCoils, which OnWriteCoils updates only after its whole walk. During one
// write an edge is therefore measured against the value the previous write left. An address
// outside the table never counts as changed.
bool ModbusServer::CoilChanged(int address) const {
    if (address < 0 || address >= kCoilCount) return false;
    return table.coils[address] != previousCoils[static_cast<size_t>(address)];
}

// Previous 0, written 1: true. The same 1 written again on the next write: false, because
// previousCoils then holds 1.
bool ModbusServer::CoilRisingEdge(int address) const { return CoilChanged(address) && table.coils[address] != 0; }

bool ModbusServer::CoilFallingEdge(int address) const { return CoilChanged(address) && table.coils[address] == 0; }

void ModbusServer::OnReadCoils(std::uint16_t address, int count) { OnReadBits(table.coils, kCoilCount, address, count); }

void ModbusServer::OnReadDiscreteInputs(std::uint16_t address, int count) {
    OnReadBits(table.discreteInputs, kDiscreteInputCount, address, count);
}

// snap is built once per request, and every block below reads from it. The callback returns the
// last address it handled.
void ModbusServer::OnReadBits(std::uint8_t* bits, int size, std::uint16_t start, int count) {
    try {
        const Controller& controller = Facets();
        Control::RobotStatus& status = controller.Status();
        Control::ProgramCommands& programs = controller.Programs();
        Snapshot snap(status);
        Walk(size, start, count, kReadBitsWatchdog, [&](int a) -> int {
            // Coils 10..14 each tell whether at least one module of a role is present. For
            // example, coil 12 reads roleOf[2], the gripper count.
            if (a >= 10 && a <= 14) {
                const ModuleLayout& m = snap.Modules();
                static const int roleOf[5] = {ModuleLayout::RobotJoint, ModuleLayout::ExternalAxis,
                                              ModuleLayout::Gripper, ModuleLayout::Platform, ModuleLayout::DIO};
                bits[a] = m.count[roleOf[a - 10]] > 0 ? 1 : 0;
                return a;
            }
            // All error codes are ORed together. Coil 20 is set only when that OR is 0; coil 21+n
            // carries bit n. For example, codes 1 and 4 give 5: coils 21 and 23 are set and 20 is
            // clear.
            if (a >= 20 && a <= 30) {
                int all = 0;
                for (int code : snap.State().errorCodes) all |= code;
                return FillBits(bits, 20, 30, [&](int b) { return b == 20 ? all == 0 : ((all >> (b - 21)) & 1) != 0; });
            }
            // Each coil stands for one kinState value, except 43, which covers 30..35. Any other
            // value, such as 5, leaves all eight coils clear.
            if (a >= 37 && a <= 44) {
                const int k = snap.State().kinState;
                return FillBits(bits, 37, 44, [&](int b) {
                    switch (b) {
                        case 37: return k == 0;
                        case 38: return k == 13;
                        case 39: return k == 14;
                        case 40: return k == 21;
                        case 41: return k == 22;
                        case 42: return k == 23;
                        case 43: return k >= 30 && k <= 35;
                        default: return k == 99;
                    }
                });
            }
            // The block is cleared first, so a slot with no module (RecordOf below 0) reads 0.
            // Joints 0..5 go to 61..66, external axes to 67..69 and grippers to 70..72.
            if (a >= 61 && a <= 72) {
                const ModuleLayout& m = snap.Modules();
                std::fill(bits + 61, bits + 73, 0);
                auto put = [&](int role, int firstBit, int slots) {
                    for (int k = 0; k < slots; ++k) {
                        const int record = RecordOf(m, role, k);
                        if (record >= 0) bits[firstBit + k] = m.referenced[record] ? 1 : 0;
                    }
                };
                put(ModuleLayout::RobotJoint, 61, 6);
                put(ModuleLayout::ExternalAxis, 67, 3);
                put(ModuleLayout::Gripper, 70, 3);
                return 72;
            }
            // Coils 200..299 mirror the global signals, 300..363 the digital outputs and 364..427
            // the digital inputs. Each bit's index is its address minus the block's start.
            if (a >= 200 && a <= 299) {
                const DataTypes::RobotState& s = snap.State();
                return FillBits(bits, 200, 299, [&](int b) { return s.GSig[b - 200]; });
            }
            if (a >= 300 && a <= 363) {
                const DataTypes::RobotState& s = snap.State();
                return FillBits(bits, 300, 363, [&](int b) { return s.DOut[b - 300]; });
            }
            if (a >= 364 && a <= 427) {
                const DataTypes::RobotState& s = snap.State();
                return FillBits(bits, 364, 427, [&](int b) { return s.DIn[b - 364]; });
            }
            // Single coils. Any address not named here keeps the value already in the table.
            switch (a) {
                case 50: bits[a] = snap.Modules().connected ? 1 : 0; break;
                case 53: bits[a] = snap.Modules().motorsEnabled ? 1 : 0; break;
                case 54: bits[a] = status.GetOperationMode() == 0 ? 1 : 0; break;
                case 60: bits[a] = snap.Modules().allReferenced ? 1 : 0; break;
                case 110: bits[a] = status.IsZeroTorqueAllowed() ? 1 : 0; break;
                case 111: bits[a] = status.IsZeroTorqueEnabled() ? 1 : 0; break;
                case 112: bits[a] = status.IsMoving() ? 1 : 0; break;
                case 120: bits[a] = snap.Main().loaded ? 1 : 0; break;
                case 121: bits[a] = snap.Logic().loaded ? 1 : 0; break;
                case 122: bits[a] = snap.Main().runState == 2 ? 1 : 0; break;
                case 123: bits[a] = snap.Main().runState == 0 ? 1 : 0; break;
                case 124: bits[a] = snap.Main().runState == 1 ? 1 : 0; break;
                case 132: bits[a] = programs.IsSelectedEntryAFile() ? 1 : 0; break;
                default: break;
            }
            return a;
        });
    } catch (const std::exception& e) {
        // A throw ends the walk: bits filled before it stay as they are, and the request is still
        // answered. No exception leaves this method.
        Log()->addFormat("Exception in Modbus::OnReadBits (address %d, num %d): %s", start, count, e.what());
    } catch (int code) {
        Log()->addFormat("Exception in Modbus::OnReadBits (address %d, num %d): %s", start, count,
                         KinematicErrorText(code).c_str());
    } catch (...) {
        Log()->addFormat("Exception in Modbus::OnReadBits (address %d, num %d): %s", start, count, "unknown exception");
    }
}

// table.coils already holds what the PLC wrote. Blocks act either on every write or on a rising
// edge, and previousCoils is updated last.
void ModbusServer::OnWriteCoils(std::uint16_t start, int count) {
    try {
        const Controller& controller = Facets();
        Control::RobotStatus& status = controller.Status();
        Control::DriveCommands& drives = controller.Drives();
        Control::MotionCommands& motion = controller.Motion();
        Control::ProgramCommands& programs = controller.Programs();
        Control::IoCommands& io = controller.Io();
        // For example, start 210 with count 5 gives end 214. The signal block then sets 210..214
        // and returns 214.
        const int end = static_cast<int>(start) + count - 1;  // last written address
        Walk(kCoilCount, start, count, kWriteCoilsWatchdog, [&](int a) -> int {
            // The move is built from pairs of holding registers, each pair combined by ToInt and
            // scaled by 0.01: a pair giving 12345 becomes 123.45. The speed register is scaled by
            // 0.1. The coil's address is cast to the move's kind.
            if (a >= 100 && a <= 102) {
                if (CoilRisingEdge(a)) {
                    const std::uint16_t* h = table.holding;
                    const DataTypes::Vector3 position(ToInt(h[130], h[131]) * 0.01f, ToInt(h[132], h[133]) * 0.01f,
                                                      ToInt(h[134], h[135]) * 0.01f);
                    const DataTypes::Vector3 orientation(ToInt(h[136], h[137]) * 0.01f,
                                                         ToInt(h[138], h[139]) * 0.01f,
                                                         ToInt(h[140], h[141]) * 0.01f);
                    const DataTypes::Vector3 external(ToInt(h[154], h[155]) * 0.01f, ToInt(h[156], h[157]) * 0.01f,
                                                      ToInt(h[158], h[159]) * 0.01f);
                    const float speed = static_cast<float>(h[kMoveSpeedRegister]) * 0.1f;
                    // The coil stays as written; a refusal is told where the PLC reads text.
                    TellPlc(motion.MoveCartesian(static_cast<CartesianMove>(a), position, orientation, external,
                                                 speed));
                }
                return 102;
            }
            // Joints 0..5 come from register pairs starting at 142, and the external axes from
            // pairs starting at 154, with the same 0.01 scale.
            if (a >= 103 && a <= 104) {
                if (CoilRisingEdge(a)) {
                    const std::uint16_t* h = table.holding;
                    float joints[9];
                    for (int j = 0; j < 6; ++j) joints[j] = ToInt(h[142 + 2 * j], h[143 + 2 * j]) * 0.01f;
                    for (int e = 0; e < 3; ++e) joints[6 + e] = ToInt(h[154 + 2 * e], h[155 + 2 * e]) * 0.01f;
                    const float speed = static_cast<float>(h[kMoveSpeedRegister]) * 0.1f;
                    TellPlc(motion.MoveJoints(static_cast<JointMove>(a), joints, speed));
                }
                return 104;
            }
            // Signals and outputs act on every write: the PLC reads them back (200-363), and
            // a refused output (the brake's) has its line in the log.
            if (a >= 200 && a <= 299) {
                // Each written coil up to end is applied whether or not it changed. The block's
                // result is discarded.
                const int last = std::min(end, 299);
                for (int b = a; b <= last; ++b) (void)io.SetGlobalSignal(b - 200, table.coils[b] != 0);
                return last;
            }
            if (a >= 300 && a <= 363) {
                const int last = std::min(end, 363);
                for (int b = a; b <= last; ++b) (void)io.SetManualDOut(b - 300, table.coils[b] != 0);
                return last;
            }
            if (a == 111) {
                // Acts on every write: the PLC reads 110 (allowed) and 111 (on); a refusal is logged.
                (void)drives.SetZeroTorqueMode(table.coils[a] != 0);
                return a;
            }
            // Every coil below acts only on a rising edge.
            if (!CoilRisingEdge(a)) return a;
            if (a >= 61 && a <= 69) {
                // Coils 61..69 give joint index 0..8.
                TellPlc(drives.ReferenceJointAlt(a - 61));
                return a;
            }
            if (a >= 70 && a <= 72) {
                // These index the joints after the robot's own. With 6 robot joints, coil 70
                // references joint 6.
                TellPlc(drives.ReferenceJoint(status.GetModules().count[ModuleLayout::RobotJoint] + a - 70));
                return a;
            }
            switch (a) {
                case 51: TellPlc(drives.ShutdownSystem()); break;
                case 52: TellPlc(drives.Reset()); break;
                // The action follows the drives' current state, not the written value: a rising
                // edge enables disabled motors and disables enabled ones.
                case 53:
                    if (!status.GetModules().motorsEnabled) {
                        // Both run, as the coil says; the enable's refusal is told, else the reset's.
                        const Control::CommandResult reset = drives.Reset();
                        const Control::CommandResult enabled = drives.EnableMotors(true);
                        TellPlc(enabled.IsRefused() ? enabled : reset);
                    } else {
                        TellPlc(drives.EnableMotors(false));
                    }
                    break;
                case 60: TellPlc(drives.ReferenceAllJoints()); break;
                case 73: TellPlc(drives.ResetAllJointsToZero()); break;
                case 122: TellPlc(programs.StartProgram()); break;
                case 123: TellPlc(programs.PauseProgram()); break;
                case 124: TellPlc(programs.StopProgram()); break;
                case 130: TellPlc(programs.BrowserNext()); break;
                case 131: TellPlc(programs.BrowserPrevious()); break;
                case 133: TellPlc(programs.LoadCurrentDirectoryOrProgram()); break;
                case 134: TellPlc(programs.GotoBasedir()); break;
                case 135:
                    // Both results are told. A refused save can therefore overwrite the delete's
                    // text.
                    TellPlc(programs.DeleteAll(Interpreter::Main));
                    TellPlc(programs.SaveProject());
                    break;
                case 136:
                    TellPlc(programs.DeleteAll(Interpreter::Logic));
                    TellPlc(programs.SaveProject());
                    break;
                default: break;
            }
            return a;
        });
        // What the PLC wrote becomes the reference for the next edges.
        for (int offset = 0; offset < count; ++offset) {
            // The first address beyond the table ends the loop.
            const int a = static_cast<std::uint16_t>(start + offset);
            if (a >= kCoilCount) break;
            previousCoils[static_cast<size_t>(a)] = table.coils[a];
        }
    } catch (const std::exception& e) {
        // A throw skips the update of previousCoils, so the coils of this write still count as
        // changed on the next one.
        Log()->addFormat("Exception in Modbus::OnWriteCoils (address %d, num %d): %s", start, count, e.what());
    } catch (int code) {
        Log()->addFormat("Exception in Modbus::OnWriteCoils (address %d, num %d): %s", start, count,
                         KinematicErrorText(code).c_str());
    } catch (...) {
        Log()->addFormat("Exception in Modbus::OnWriteCoils (address %d, num %d): %s", start, count,
                         "unknown exception");
    }
}

}  // namespace Modbus
