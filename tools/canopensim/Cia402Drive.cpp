/*
 * Simulates a CiA 402 servo drive on top of CanopenNode. The constructor fills the object
 * dictionary and the PDO defaults, and writes arriving through the base class's OnWritten hook
 * drive a state machine and mode-specific motion. Controlword writes go through ApplyControlword,
 * which moves between DriveState values via EnterState and starts profile moves, interpolation or
 * homing. OnSync advances the cyclic and interpolated modes, and OnTick advances homing and
 * profile velocity. Motion lives in the double fields position and velocity, and RefreshFeedback
 * copies them, the derived statusword and the mode into the read-only feedback objects.
 */
#include "canopensim/Cia402Drive.h"

#include <algorithm>
#include <cmath>

namespace CanopenSim {

namespace {

constexpr std::uint32_t kDeviceTypeServo = 0x00020192;

// Keeps the two's-complement bit pattern of a signed value for the unsigned dictionary storage;
// conversion to unsigned is modular, so -5 becomes 0xFFFFFFFB.
std::uint32_t Word(std::int32_t value) { return static_cast<std::uint32_t>(value); }

// Built once on first use and chosen by StepHoming whenever no script was configured: in progress
// until 50 ms after the start, then completed from then on.
const std::vector<HomingStep>& DefaultHomingScript() {
    static const std::vector<HomingStep> script{{HomingBits::kInProgress, 50},
                                                {HomingBits::kCompleted, 0}};
    return script;
}

// The code treats these two methods as homing on the current position: StartHoming completes them
// at once, and they may start from SwitchedOn as well as from OperationEnabled.
bool IsImmediateHoming(std::int8_t method) { return method == 35 || method == 37; }

}  // namespace

const char* DriveStateName(DriveState state) {
    switch (state) {
        case DriveState::NotReadyToSwitchOn: return "not_ready_to_switch_on";
        case DriveState::SwitchOnDisabled: return "switch_on_disabled";
        case DriveState::ReadyToSwitchOn: return "ready_to_switch_on";
        case DriveState::SwitchedOn: return "switched_on";
        case DriveState::OperationEnabled: return "operation_enabled";
        case DriveState::QuickStopActive: return "quick_stop_active";
        case DriveState::FaultReactionActive: return "fault_reaction_active";
        case DriveState::Fault: return "fault";
    }
    return "unknown";
}

// Adds every object with its default, then the PDOs, then refreshes feedback so the snapshot taken
// last already holds feedback matching the configured position; SnapshotDefaults has to come after
// every Add, as the header requires before PowerOn.
Cia402Drive::Cia402Drive(const DriveConfig& config)
    : CanopenNode(config.nodeId, kDeviceTypeServo, config.deviceName, config.firmware),
      position(config.position),
      homingScript(config.homingScript) {
    auto& d = dictionary;
    const auto ro = Access::ReadOnly;
    const auto rw = Access::ReadWrite;
    // Subindexes 1 to 4 take currentsMilliampere[0..3]; subindex 3 is the value RefreshFeedback
    // reports in 0x6078 while operation is enabled.
    for (std::uint8_t k = 1; k <= 4; ++k) {
        d.Add(0x2039, k, 4, ro, true, Word(config.currentsMilliampere[k - 1]));
    }
    d.Add(0x2052, 0, 4, rw, false, 4096);
    d.Add(0x3202, 0, 4, rw, false, config.motorDriveSubmode);
    d.Add(0x320A, 3, 4, rw, false, 0);
    d.Add(0x320A, 4, 4, rw, false, 0);
    d.Add(0x3212, 1, 1, rw, false, 0);
    for (std::uint8_t k : {1, 2, 6}) {
        d.Add(0x3240, k, 4, rw, false, 0);
    }
    d.Add(0x3243, 1, 4, rw, false, 0);
    d.Add(0x3701, 0, 2, rw, false, 0);
    d.Add(0x4014, 1, 4, ro, true, config.supplyMillivolt);
    d.Add(0x4014, 2, 4, ro, true, config.logicMillivolt);
    d.Add(0x4014, 3, 4, ro, true, Word(config.temperatureDeci));
    d.Add(0x6040, 0, 2, rw, true, 0);
    d.Add(0x6041, 0, 2, ro, true, 0);
    d.Add(0x6044, 0, 2, ro, true, 0);
    d.Add(0x6060, 0, 1, rw, true, 0);
    d.Add(0x6061, 0, 1, ro, true, 0);
    d.Add(0x6062, 0, 4, ro, true, 0);
    d.Add(0x6063, 0, 4, ro, true, 0);
    d.Add(0x6064, 0, 4, ro, true, 0);
    d.Add(0x6065, 0, 4, rw, false, 1000);
    d.Add(0x6066, 0, 2, rw, false, 100);
    d.Add(0x606C, 0, 4, ro, true, 0);
    d.Add(0x6078, 0, 2, ro, true, 0);
    d.Add(0x607A, 0, 4, rw, true, 0);
    d.Add(0x607B, 0, 1, ro, false, 2);
    d.Add(0x607B, 1, 4, rw, false, 0);
    d.Add(0x607B, 2, 4, rw, false, 0);
    d.Add(0x607C, 0, 4, rw, false, 0);
    d.Add(0x607D, 0, 1, ro, false, 2);
    d.Add(0x607D, 1, 4, rw, false, 0);
    d.Add(0x607D, 2, 4, rw, false, 0);
    d.Add(0x6081, 0, 4, rw, true, 0);
    d.Add(0x6082, 0, 4, rw, false, 0);
    d.Add(0x6083, 0, 4, rw, false, 0);
    d.Add(0x6084, 0, 4, rw, false, 0);
    d.Add(0x6098, 0, 1, rw, false, 0);
    d.Add(0x6099, 0, 1, ro, false, 2);
    d.Add(0x6099, 1, 4, rw, false, 0);
    d.Add(0x6099, 2, 4, rw, false, 0);
    d.Add(0x60A9, 0, 4, rw, false, 0);
    d.Add(0x60C1, 0, 1, ro, false, 1);
    d.Add(0x60C1, 1, 4, rw, true, 0);
    d.Add(0x60C2, 0, 1, ro, false, 2);
    d.Add(0x60C2, 1, 1, rw, false, 1);
    // Stores -3 converted to unsigned; with unit 1, InterpolationPeriodSeconds then gives 1 *
    // 10^-3 = 0.001 s when the entry reads back signed.
    d.Add(0x60C2, 2, 1, rw, false, static_cast<std::uint32_t>(-3));
    d.Add(0x60C4, 0, 1, ro, false, 6);
    for (std::uint8_t k = 1; k <= 5; ++k) {
        d.Add(0x60C4, k, k == 1 || k == 2 ? 4 : 1, ro, false, 1);
    }
    d.Add(0x60C4, 6, 1, rw, false, 0);
    d.Add(0x60F2, 0, 2, rw, false, 0);
    d.Add(0x60FF, 0, 4, rw, true, 0);

    // Only receive PDO 1 and transmit PDO 1 start valid, each mapping one 16-bit entry (index <<
    // 16 | subindex << 8 | bit length) for 0x6040 and 0x6041; the others carry the kPdoInvalid bit
    // and map nothing.
    const auto node = static_cast<std::uint32_t>(config.nodeId);
    AddReceivePdo(1, 0x200 + node, 255, {0x60400010});
    AddReceivePdo(2, kPdoInvalid | (0x300 + node), 255, {});
    AddTransmitPdo(1, 0x180 + node, 255, {0x60410010});
    AddTransmitPdo(2, kPdoInvalid | (0x280 + node), 255, {});
    AddTransmitPdo(3, kPdoInvalid | (0x380 + node), 255, {});
    AddTransmitPdo(4, kPdoInvalid | (0x480 + node), 255, {});
    RefreshFeedback();
    SnapshotDefaults();
}

void Cia402Drive::SetHomingScript(const std::vector<HomingStep>& script) { homingScript = script; }

// Reads the dictionary each time, so a mode written by SDO or PDO takes effect at the next
// statusword or motion step without a cached copy.
std::int8_t Cia402Drive::ModeOfOperation() const {
    return static_cast<std::int8_t>(dictionary.Get(0x6060, 0));
}

// Combines the state pattern, the remote bit and the mode-specific bits. For example,
// OperationEnabled in profile position after an acknowledged set-point gives 0x37 | 0x200 | 0x400
// | 0x1000 = 0x1637. Nothing is stored here; RefreshFeedback copies the result into 0x6041.
std::uint16_t Cia402Drive::Statusword() const {
    std::uint16_t word = 0;
    switch (state) {
        case DriveState::NotReadyToSwitchOn: word = 0x00; break;
        case DriveState::SwitchOnDisabled: word = 0x40; break;
        case DriveState::ReadyToSwitchOn: word = 0x31; break;
        case DriveState::SwitchedOn: word = 0x33; break;
        case DriveState::OperationEnabled: word = 0x37; break;
        case DriveState::QuickStopActive: word = 0x17; break;
        case DriveState::FaultReactionActive: word = 0x1F; break;
        case DriveState::Fault: word = 0x08; break;
    }
    word |= 0x200;  // remote: the bus is in control
    switch (ModeOfOperation()) {
        case Mode::kHoming:
            word |= homingBits & HomingBits::kMask;
            break;
        case Mode::kProfilePosition:
            word |= 0x400;  // the ideal drive is always at its target
            if (setPointAcknowledged) {
                word |= 0x1000;
            }
            break;
        case Mode::kInterpolatedPosition:
            word |= 0x400;
            if (interpolationActive) {
                word |= 0x1000;
            }
            break;
        case Mode::kCyclicSyncPosition:
        case Mode::kCyclicSyncVelocity:
            word |= 0x400;
            if (state == DriveState::OperationEnabled) {
                word |= 0x1000;  // following the set-points
            }
            break;
        case Mode::kProfileVelocity:
            word |= 0x400;
            // An exact comparison works because velocity is only ever set to 0.0 or to a whole
            // value read from 0x60FF.
            if (velocity == 0.0) {
                word |= 0x1000;  // speed is zero
            }
            break;
        default:
            break;
    }
    return word;
}

// Rounds position and velocity to whole counts with lround; the statusword is computed fresh
// rather than read back from 0x6041.
DriveSnapshot Cia402Drive::Snapshot() const {
    DriveSnapshot s;
    s.state = state;
    s.statusword = Statusword();
    s.controlword = controlword;
    s.mode = ModeOfOperation();
    s.position = static_cast<std::int32_t>(std::lround(position));
    s.velocity = static_cast<std::int32_t>(std::lround(velocity));
    s.homingBits = homingBits;
    s.homingRunning = homingRunning;
    s.interpolationActive = interpolationActive;
    s.nmtState = NmtState();
    s.errorRegister = static_cast<std::uint8_t>(dictionary.Get(0x1001, 0));
    return s;
}

void Cia402Drive::RefreshFeedback() {
    auto& d = dictionary;
    // Position is rounded once so that 0x6063, 0x6064 and 0x6062 agree. Only 0x6064 adds
    // driftOffset, which OnSync grows by driftCounts on each SYNC; with a drift of 2, after three
    // SYNCs it reads 6 counts above 0x6063.
    const auto counts = static_cast<std::int32_t>(std::lround(position));
    d.Set(0x6041, 0, Statusword());
    d.Set(0x6063, 0, Word(counts));
    d.Set(0x6064, 0, Word(static_cast<std::int32_t>(counts + driftOffset)));
    const std::int8_t mode = ModeOfOperation();
    // In cyclic sync position mode the demand mirrors the commanded target 0x607A rather than the
    // position, which may lag behind it under followLimit or creep.
    d.Set(0x6062, 0, mode == Mode::kCyclicSyncPosition ? d.Get(0x607A, 0) : Word(counts));
    const auto v = static_cast<std::int32_t>(std::lround(velocity));
    d.Set(0x606C, 0, Word(v));
    d.Set(0x6044, 0, Word(v));
    d.Set(0x6061, 0, static_cast<std::uint8_t>(mode));
    // Reports the value configured for 0x2039 subindex 3 only while operation is enabled, and 0
    // otherwise.
    d.Set(0x6078, 0, state == DriveState::OperationEnabled ? d.Get(0x2039, 3) : 0);
}

// Only the mode object is checked: the six modes handled here pass, and any other value aborts
// with kInvalidValue before it is stored. Every other object passes.
std::uint32_t Cia402Drive::CheckWrite(std::uint16_t index, std::uint8_t subindex, std::uint32_t value) {
    if (index == 0x6060 && subindex == 0) {
        switch (static_cast<std::int8_t>(value)) {
            case Mode::kProfilePosition:
            case Mode::kProfileVelocity:
            case Mode::kHoming:
            case Mode::kInterpolatedPosition:
            case Mode::kCyclicSyncPosition:
            case Mode::kCyclicSyncVelocity:
                return 0;
            default:
                return Abort::kInvalidValue;
        }
    }
    return 0;
}

void Cia402Drive::OnWritten(std::uint16_t index, std::uint8_t subindex, std::uint32_t value,
                            Clock::time_point now, std::vector<can_frame>& out) {
    // The base handler runs first; the drive then reacts to the value that is already stored.
    CanopenNode::OnWritten(index, subindex, value, now, out);
    if (index == 0x6040 && subindex == 0) {
        ApplyControlword(static_cast<std::uint16_t>(value), now, out);
    } else if (index == 0x6060 && subindex == 0) {
        // A mode change drops every mode-specific flag and zeroes velocity, so the new mode starts
        // idle and no homing run from the old mode keeps stepping in OnTick.
        interpolationActive = false;
        setPointAcknowledged = false;
        homingRunning = false;
        homingBits = HomingBits::kNotStarted;
        velocity = 0.0;
    } else if (index == 0x60C4 && subindex == 6 && value == 0) {
        interpolationActive = false;  // buffer cleared
    }
}

// Seeds both cyclic targets when entering OperationEnabled, then switches state. Any other state
// stops interpolation and velocity and cancels homing, unless the new state is SwitchedOn and
// 0x6098 holds an immediate method.
void Cia402Drive::EnterState(DriveState next) {
    if (next == DriveState::OperationEnabled && state != DriveState::OperationEnabled) {
        // Cyclic targets start where the motor is, so enabling never jumps.
        const auto counts = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(position)));
        dictionary.Set(0x607A, 0, counts);
        dictionary.Set(0x60C1, 1, counts);
    }
    state = next;
    if (state != DriveState::OperationEnabled) {
        interpolationActive = false;
        velocity = 0.0;
        if (homingRunning && !(state == DriveState::SwitchedOn &&
                               IsImmediateHoming(static_cast<std::int8_t>(dictionary.Get(0x6098, 0))))) {
            homingRunning = false;
            homingBits = HomingBits::kNotStarted;
        }
    }
}

void Cia402Drive::ApplyControlword(std::uint16_t word, Clock::time_point now,
                                   std::vector<can_frame>& out) {
    // Edges of bit 4 are found against the previous controlword, so repeating the same word never
    // restarts a move or a homing run.
    const std::uint16_t previous = controlword;
    controlword = word;
    const bool rising4 = (word & 0x10) != 0 && (previous & 0x10) == 0;
    const bool falling4 = (word & 0x10) == 0 && (previous & 0x10) != 0;

    // Bit 7 resets to SwitchOnDisabled and clears errors only on its rising edge in Fault; while
    // it is held high, every other command is ignored.
    if ((word & 0x80) != 0) {
        if ((previous & 0x80) == 0 && state == DriveState::Fault) {
            EnterState(DriveState::SwitchOnDisabled);
            ClearErrors(out);
        }
        return;  // while fault reset is held no other command counts
    }
    // Commands come from the low bits: 0x06 is shutdown, 0x07 switch on, 0x0F enable operation,
    // bit 1 clear disables voltage, and bit 1 set with bit 2 clear is quick stop. Each state tests
    // them in a fixed order, so 0x0F from ReadyToSwitchOn goes straight to OperationEnabled.
    const bool disableVoltage = (word & 0x02) == 0;
    const bool quickStop = (word & 0x06) == 0x02;
    const bool shutdown = (word & 0x07) == 0x06;
    const bool switchOn = (word & 0x0F) == 0x07;
    const bool enableOperation = (word & 0x0F) == 0x0F;
    switch (state) {
        case DriveState::SwitchOnDisabled:
            if (shutdown) EnterState(DriveState::ReadyToSwitchOn);
            break;
        case DriveState::ReadyToSwitchOn:
            if (disableVoltage || quickStop) EnterState(DriveState::SwitchOnDisabled);
            else if (switchOn) EnterState(DriveState::SwitchedOn);
            else if (enableOperation) EnterState(DriveState::OperationEnabled);
            break;
        case DriveState::SwitchedOn:
            if (disableVoltage || quickStop) EnterState(DriveState::SwitchOnDisabled);
            else if (shutdown) EnterState(DriveState::ReadyToSwitchOn);
            else if (enableOperation) EnterState(DriveState::OperationEnabled);
            break;
        // Quick stop leads to QuickStopActive only from this state; from ReadyToSwitchOn and
        // SwitchedOn it falls back to SwitchOnDisabled.
        case DriveState::OperationEnabled:
            if (disableVoltage) EnterState(DriveState::SwitchOnDisabled);
            else if (quickStop) EnterState(DriveState::QuickStopActive);
            else if (shutdown) EnterState(DriveState::ReadyToSwitchOn);
            else if (switchOn) EnterState(DriveState::SwitchedOn);
            break;
        // Only disabling voltage or enable operation leaves QuickStopActive; any other word keeps
        // it there.
        case DriveState::QuickStopActive:
            if (disableVoltage) EnterState(DriveState::SwitchOnDisabled);
            else if (enableOperation) EnterState(DriveState::OperationEnabled);
            break;
        default:
            break;  // fault states leave only by fault reset
    }

    // Mode actions run after the transition and so see the new state; a word that both enables
    // operation and raises bit 4 starts the move in one write.
    const std::int8_t mode = ModeOfOperation();
    const bool enabled = state == DriveState::OperationEnabled;
    if (mode == Mode::kProfilePosition) {
        if (rising4 && enabled && !Halted()) {
            const std::int32_t target = dictionary.GetSigned(0x607A, 0);
            // Bit 6 makes the target relative to the rounded position: position 1000 with target
            // 250 aims at 1250. Follow may stop short of that when followLimit is set.
            position = Follow((word & 0x40) != 0 ? static_cast<std::int32_t>(std::lround(position)) + target : target);
            setPointAcknowledged = true;
        } else if (falling4) {
            setPointAcknowledged = false;
        }
    } else if (mode == Mode::kInterpolatedPosition) {
        // Level-triggered, unlike profile position: interpolation runs as long as bit 4 is held in
        // OperationEnabled without halt.
        interpolationActive = enabled && (word & 0x10) != 0 && !Halted();
    } else if (mode == Mode::kHoming) {
        const bool immediate = IsImmediateHoming(static_cast<std::int8_t>(dictionary.Get(0x6098, 0)));
        // Immediate methods may also start from SwitchedOn; all other methods need
        // OperationEnabled.
        const bool mayStart = enabled || (immediate && state == DriveState::SwitchedOn);
        if (rising4 && mayStart && !Halted()) {
            StartHoming(now);
        } else if ((falling4 || Halted()) && homingRunning) {
            // Halt (or the start bit dropped) interrupts the search where it is.
            homingRunning = false;
            homingBits = HomingBits::kNotStarted;
        }
    }
}

// Records the start time that StepHoming measures the script against, and allows the home position
// to be taken once per run.
void Cia402Drive::StartHoming(Clock::time_point now) {
    homingStart = now;
    homingPositionSet = false;
    if (IsImmediateHoming(static_cast<std::int8_t>(dictionary.Get(0x6098, 0)))) {
        // Homing on the current position: done at once.
        position = dictionary.GetSigned(0x607C, 0);
        homingBits = HomingBits::kCompleted;
        homingRunning = false;
        return;
    }
    homingRunning = true;
    StepHoming(now);
}

// Picks the first step whose cumulative end lies after the elapsed time, keeping the last step
// once all have passed. With the default script, 30 ms in gives step 0 (end 50, still running); 60
// ms in passes step 0 and lands on the last step, whose bits end the run.
void Cia402Drive::StepHoming(Clock::time_point now) {
    const std::vector<HomingStep>& script = homingScript.empty() ? DefaultHomingScript() : homingScript;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - homingStart).count();
    long long end = 0;
    std::size_t step = 0;
    for (; step + 1 < script.size(); ++step) {
        end += script[step].durationMs;
        if (elapsed < end) {
            break;
        }
    }
    homingBits = script[step].bits & HomingBits::kMask;
    // Guarded by homingPositionSet, so position jumps to 0x607C once per run, however many ticks
    // report the bit.
    if ((homingBits & 0x1000) != 0 && !homingPositionSet) {
        position = dictionary.GetSigned(0x607C, 0);  // the home position takes the offset
        homingPositionSet = true;
    }
    // The last step stays; a search still moving (in progress, or an error while moving)
    // goes on until it is halted or stopped.
    if (step + 1 == script.size() && homingBits != HomingBits::kInProgress &&
        homingBits != HomingBits::kErrorMoving) {
        homingRunning = false;
    }
}

// A negative followLimit means no limit; otherwise one call moves at most followLimit counts, so
// from 0 towards 500 with a limit of 100 it returns 100.
double Cia402Drive::Follow(std::int32_t target) const {
    if (followLimit < 0) return target;
    const double step = std::clamp(static_cast<double>(target) - position, -static_cast<double>(followLimit),
                                   static_cast<double>(followLimit));
    return position + step;
}

// Unit times ten to the exponent. A zero unit gives 0, and OnSync then uses the measured SYNC
// interval instead.
double Cia402Drive::InterpolationPeriodSeconds() const {
    const double unit = dictionary.Get(0x60C2, 1);
    const double exponent = dictionary.GetSigned(0x60C2, 2);
    return unit * std::pow(10.0, exponent);
}

// Unless creepPercent is 100, only that share of the target's change since the last SYNC is added
// to the position: 50 % of a step from 1000 to 1200, starting at 900, gives 1000. The first SYNC
// has no previous target and adds nothing. wanderOffset then grows by wanderCounts each call and
// shifts the goal before followLimit clamps the move.
double Cia402Drive::FollowOnSync(std::int32_t target) {
    double goal = target;
    if (creepPercent != 100) {
        // Only a share of the step the set-points make is taken.
        const double step = haveLastTarget ? goal - lastTarget : 0.0;
        lastTarget = goal;
        haveLastTarget = true;
        goal = position + step * creepPercent / 100.0;
    }
    wanderOffset += wanderCounts;
    goal += static_cast<double>(wanderOffset);
    if (followLimit < 0) return goal;
    const double limit = static_cast<double>(followLimit);
    return position + std::clamp(goal - position, -limit, limit);
}

void Cia402Drive::OnSync(Clock::time_point now, std::vector<can_frame>&) {
    // Zero on the first SYNC, when lastSync still holds the default time point.
    const double sinceLast = lastSync == Clock::time_point{} ? 0.0
                                                             : std::chrono::duration<double>(now - lastSync).count();
    lastSync = now;
    driftOffset += driftCounts;  // the answer to this SYNC reads further off
    // Drift and SYNC timing advance on every SYNC, but motion advances only while operation is
    // enabled.
    if (state != DriveState::OperationEnabled) {
        return;
    }
    switch (ModeOfOperation()) {
        case Mode::kCyclicSyncPosition:
            position = FollowOnSync(dictionary.GetSigned(0x607A, 0));
            break;
        case Mode::kInterpolatedPosition:
            if (interpolationActive) {
                position = FollowOnSync(dictionary.GetSigned(0x60C1, 1));
            }
            break;
        case Mode::kCyclicSyncVelocity: {
            // Without a configured period the measured interval is used, so the first SYNC moves
            // nothing; 2000 counts/s over 0.001 s adds 2 counts.
            velocity = Halted() ? 0.0 : dictionary.GetSigned(0x60FF, 0);
            const double period = InterpolationPeriodSeconds();
            position += velocity * (period > 0.0 ? period : sinceLast);
            break;
        }
        default:
            break;
    }
}

// Steps homing by elapsed time whatever the state, since EnterState is what cancels it. Profile
// velocity integrates 0x60FF over the time since the last tick, which is zero on the first tick.
void Cia402Drive::OnTick(Clock::time_point now, std::vector<can_frame>&) {
    const double dt = lastTick == Clock::time_point{} ? 0.0
                                                      : std::chrono::duration<double>(now - lastTick).count();
    lastTick = now;
    if (homingRunning) {
        StepHoming(now);
    }
    if (state == DriveState::OperationEnabled && ModeOfOperation() == Mode::kProfileVelocity) {
        velocity = Halted() ? 0.0 : dictionary.GetSigned(0x60FF, 0);
        position += velocity * dt;
    }
}

// Returns to SwitchOnDisabled with all motion flags cleared but position kept, then refreshes
// feedback so the objects show the reset state.
void Cia402Drive::OnResetApplication() {
    state = DriveState::SwitchOnDisabled;
    controlword = 0;
    velocity = 0.0;
    setPointAcknowledged = false;
    interpolationActive = false;
    homingRunning = false;
    homingBits = HomingBits::kNotStarted;
    RefreshFeedback();
}

// With toFault the drive enters Fault first, which it leaves only on a fault-reset edge in
// ApplyControlword; the EMCY is sent either way.
void Cia402Drive::InjectError(std::uint16_t code, std::uint8_t errorRegister,
                              const std::array<std::uint8_t, 5>& manufacturer, bool toFault,
                              std::vector<can_frame>& out) {
    if (toFault) {
        EnterState(DriveState::Fault);
    }
    Emergency(code, errorRegister, manufacturer, out);
}

}  // namespace CanopenSim
