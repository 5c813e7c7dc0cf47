/*
 * Simulates one module on the virtual CAN bus. Handle sends frames whose byte 0 is kCommand to
 * HandleCommand, which changes the enable, reference and error state. Accepted set-points go to
 * HandleSetPoint, which moves the simulated position, and then to AppendAnswer, which builds the
 * reply. The reply passes through the optional batching and delay before Send places it in the
 * caller's output vector. Tick must be called regularly: it ends timed silence, releases delayed
 * answers and finishes a pending reference search. Settings such as the follow limit, creep,
 * wander, drift, glitches and report offset change the position or the reported value, and State()
 * copies all of it into one snapshot.
 */
#include "drivesim/SimModule.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace DriveSim {

namespace {

// Command bytes (byte 0) a module acts on.
constexpr std::uint8_t kCommand = 0x01;
constexpr std::uint8_t kPositionSetPoint = 0x14;
constexpr std::uint8_t kTorqueSetPoint = 0x16;
constexpr std::uint8_t kVelocitySetPoint = 0x25;
constexpr std::uint8_t kPositionSetPointV1 = 0x04;
constexpr std::uint8_t kTemperatureFrame = 0x12;

// Sub-commands (byte 1) of kCommand.
constexpr std::uint8_t kResetError = 0x06;
constexpr std::uint8_t kSetToZero = 0x08;
constexpr std::uint8_t kEnable = 0x09;
constexpr std::uint8_t kDisable = 0x0A;
constexpr std::uint8_t kReference = 0x0B;
constexpr std::uint8_t kAlign = 0x0C;
constexpr std::uint8_t kRestart = 0xCF;

// Bit 7 of answer byte 7: the joint is referenced; bit 7 of byte 5: short current format.
constexpr std::uint8_t kReferencedBit = 0x80;
constexpr std::uint8_t kShortCurrentBit = 0x80;

// A velocity set-point older than this does not count as a running motion.
constexpr auto kVelocityGapLimit = std::chrono::milliseconds(100);

// Big-endian decode. For example, bytes FF FF FF FE give 0xFFFFFFFE, and the cast makes that -2.
std::int32_t ReadInt32(const std::uint8_t* bytes) {
    std::uint32_t value = (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
                          (std::uint32_t(bytes[2]) << 8) | std::uint32_t(bytes[3]);
    return static_cast<std::int32_t>(value);
}

std::int16_t ReadInt16(const std::uint8_t* bytes) {
    return static_cast<std::int16_t>((std::uint16_t(bytes[0]) << 8) | std::uint16_t(bytes[1]));
}

// Big-endian encode that mirrors ReadInt32. A negative int32 cast to uint32 on the way in comes
// back unchanged through ReadInt32.
void WriteUInt32(std::uint8_t* bytes, std::uint32_t value) {
    bytes[0] = static_cast<std::uint8_t>(value >> 24);
    bytes[1] = static_cast<std::uint8_t>(value >> 16);
    bytes[2] = static_cast<std::uint8_t>(value >> 8);
    bytes[3] = static_cast<std::uint8_t>(value);
}

void WriteUInt16(std::uint8_t* bytes, std::uint16_t value) {
    bytes[0] = static_cast<std::uint8_t>(value >> 8);
    bytes[1] = static_cast<std::uint8_t>(value);
}

// Value-initialised, so every byte of the fixed 8-byte payload that the caller does not write is
// zero.
can_frame MakeFrame(int id) {
    can_frame frame{};
    frame.can_id = static_cast<canid_t>(id);
    frame.can_dlc = 8;
    return frame;
}

// Saturates instead of wrapping: 300 becomes 255 and -5 becomes 0.
std::uint8_t ClampByte(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

}  // namespace

// Returns a string literal. "?" is returned only for a value outside the three listed kinds.
const char* ModuleKindName(ModuleKind kind) {
    switch (kind) {
    case ModuleKind::Joint:
        return "joint";
    case ModuleKind::Dio:
        return "DIO";
    case ModuleKind::JointV1:
        return "joint (first generation)";
    }
    return "?";
}

// The reference delay is floored at 0, and the start position goes through SetPosition so a
// first-generation joint gets its clamp. A DIO module always starts disabled and unreferenced,
// whatever its config says.
SimModule::SimModule(const ModuleConfig& configIn)
    : config(configIn), enabled(configIn.enabled), referenced(configIn.referenced) {
    config.referenceDelayMs = std::max(0, config.referenceDelayMs);
    SetPosition(config.position);
    if (config.kind == ModuleKind::Dio) {
        enabled = false;
        referenced = false;
    }
}

// First-generation positions are unsigned 16-bit, so -5 is stored as 0 and 70000 as 65535. Other
// kinds keep the value unchanged.
void SimModule::SetPosition(std::int32_t raw) {
    if (config.kind == ModuleKind::JointV1) {
        raw = std::clamp<std::int32_t>(raw, 0, 0xFFFF);
    }
    config.position = raw;
}

void SimModule::SetCurrent(int raw, bool shortFormat) {
    config.current = raw;
    config.shortCurrentFormat = shortFormat;
}

// Releasing the stop does not re-enable the drive. A new enable command is needed, and kEnable
// refuses it while eStop is set.
void SimModule::SetEStop(bool active) {
    eStop = active;
    if (active) {
        enabled = false;
        AbortReferencing();
    }
}

// Only the low 8 bits are kept, so 0x100 becomes 0 and is ignored. Latched bits add up and stay
// until a reset-error or restart command, and while any is set CanMove is false.
void SimModule::InjectError(int bits) {
    bits &= 0xFF;  // byte 0 of the answer carries them
    if (bits != 0) {
        latched |= bits;
        AbortReferencing();
    }
}

bool SimModule::CanMove() const { return enabled && !eStop && latched == 0; }

// Combines the latched bits with bits derived from the current enable and stop state. A DIO module
// reports only latched bits.
int SimModule::ErrorBits() const {
    int bits = latched;
    switch (config.kind) {
    case ModuleKind::Joint:
        bits |= (enabled ? 0 : ErrorBit::kMotorNotEnabled) | (eStop ? ErrorBit::kEStop : 0);
        break;
    case ModuleKind::JointV1:
        // A first-generation module reports the cut supply as a brown-out.
        bits |= (enabled ? 0 : ErrorBit::kMotorNotEnabled) | (eStop ? ErrorBit::kTemperature : 0);
        break;
    case ModuleKind::Dio:
        break;
    }
    return bits & 0xFF;
}

// Only an accepted set-point produces an answer; command frames never do. Each kind requires a
// minimum DLC for its set-point, and a shorter frame is dropped without effect.
void SimModule::Handle(const can_frame& frame, Clock::time_point now, std::vector<can_frame>& out) {
    if (frame.can_dlc == 0) {
        return;
    }
    const std::uint8_t command = frame.data[0];
    if (command == kCommand) {
        HandleCommand(frame, now);
        return;
    }
    bool setPoint = false;
    switch (config.kind) {
    case ModuleKind::Joint:
        setPoint = (command == kPositionSetPoint && frame.can_dlc >= 8) ||
                   ((command == kTorqueSetPoint || command == kVelocitySetPoint) && frame.can_dlc >= 4);
        break;
    case ModuleKind::Dio:
        setPoint = command == kPositionSetPoint && frame.can_dlc >= 8;
        break;
    case ModuleKind::JointV1:
        setPoint = command == kPositionSetPointV1 && frame.can_dlc >= 6;
        break;
    }
    if (!setPoint) {
        return;  // e.g. the controller's greeting frame on the first joint's ID
    }
    HandleSetPoint(frame, now);
    AppendAnswer(out, now);
}

// A negative limit means an ideal drive. Otherwise the step is clamped in 64-bit so the
// subtraction cannot overflow. For example, position 100, target 1000 and limit 50 give 150; a
// limit of 0 keeps the position.
std::int32_t SimModule::Follow(std::int32_t target) const {
    if (followLimit < 0) return target;
    const std::int64_t step = static_cast<std::int64_t>(target) - config.position;
    const std::int64_t limited = std::clamp<std::int64_t>(step, -followLimit, followLimit);
    return static_cast<std::int32_t>(config.position + limited);
}

// Reset-error is handled for every kind, DIO included. It clears only latched bits, so an active
// stop still blocks enabling.
void SimModule::HandleCommand(const can_frame& frame, Clock::time_point now) {
    if (frame.can_dlc < 2) {
        return;
    }
    const std::uint8_t sub = frame.data[1];
    if (sub == kResetError) {
        ++counts.resets;
        latched = 0;
        return;
    }
    if (config.kind == ModuleKind::Dio) {
        return;  // the I/O module has no motor
    }
    switch (sub) {
    // Counted even when refused, so the count reflects requests rather than successful enables.
    case kEnable:
        ++counts.enables;
        // A drive in error or without power refuses the enable.
        if (!eStop && latched == 0) {
            enabled = true;
        }
        break;
    case kDisable:
        ++counts.disables;
        enabled = false;
        AbortReferencing();
        break;
    // Requires DLC 4 for every kind, even though only the first generation reads bytes 2..3. It
    // also stops velocity integration, so the next velocity frame starts timing afresh.
    case kSetToZero:
        if (frame.can_dlc < 4) {
            break;
        }
        ++counts.zeroings;
        velocityRunning = false;
        if (config.kind == ModuleKind::JointV1) {
            // The first generation takes its new position from bytes 2..3 (0x7D00 = 32000,
            // the middle of its 16-bit range).
            SetPosition((std::int32_t(frame.data[2]) << 8) | frame.data[3]);
        } else {
            SetPosition(0);
        }
        break;
    // Counted even when refused. With no delay and referenceNever clear, the joint is referenced
    // at once. Otherwise Tick sets referenced once referenceDue passes, and with referenceNever
    // set Tick never does.
    case kReference:
        if (config.kind != ModuleKind::Joint) {
            break;
        }
        ++counts.references;
        if (!CanMove() || referencing) {
            break;  // a repeated command does not restart a running search
        }
        referenced = false;
        if (config.referenceDelayMs == 0 && !config.referenceNever) {
            referenced = true;
        } else {
            referencing = true;
            referenceDue = now + std::chrono::milliseconds(config.referenceDelayMs);
        }
        break;
    case kAlign:
        if (config.kind == ModuleKind::Joint) {
            ++counts.aligns;
        }
        break;
    case kRestart:
        if (config.kind != ModuleKind::Joint) {
            break;
        }
        ++counts.restarts;
        // The controller boots again: power stage off, reference and errors forgotten.
        enabled = false;
        referenced = false;
        referencing = false;
        latched = 0;
        velocityRunning = false;
        break;
    default:
        break;
    }
}

// Counts, counter, outputs and velocity are recorded even when the drive cannot move. Only changes
// to the position depend on CanMove.
void SimModule::HandleSetPoint(const can_frame& frame, Clock::time_point now) {
    const std::uint8_t* d = frame.data;
    ++counts.setPoints;
    counts.lastSetPointCommand = d[0];
    const bool move = CanMove();
    switch (config.kind) {
    case ModuleKind::Dio:
        counts.counter = d[6];
        counts.outputs = d[7];
        break;
    case ModuleKind::JointV1:
        counts.velocityByte = d[1];
        counts.counter = d[4];
        counts.outputs = d[5];
        if (move) {
            SetPosition(Follow((std::int32_t(d[2]) << 8) | d[3]));
        }
        break;
    case ModuleKind::Joint:
        if (d[0] == kPositionSetPoint) {
            counts.velocityByte = d[1];
            counts.counter = d[6];
            counts.outputs = d[7];
            velocityRunning = false;
            std::int32_t target = ReadInt32(d + 2);
            // Example at 50 %: the targets 0, 3, 6 give steps of 0, 3 and 3. The remainder goes to
            // 1.5 (1 applied, 0.5 kept) and then to 2.0 (2 applied). The first set-point has no
            // previous target and so holds the current position. The new target is relative to
            // config.position, not to the commanded value.
            if (creepPercent != 100) {
                // Only a share of the step the set-points make is taken.
                const std::int64_t step = haveLastTarget ? static_cast<std::int64_t>(target) - lastTarget : 0;
                lastTarget = target;
                haveLastTarget = true;
                creepRemainder += static_cast<double>(step) * creepPercent / 100.0;
                const double whole = std::trunc(creepRemainder);
                creepRemainder -= whole;
                target = static_cast<std::int32_t>(config.position + static_cast<std::int64_t>(whole));
            }
            if (move) {
                // The offset accumulates on each set-point that moves the joint. With wanderCounts
                // 5 the drive lands 5, 10, 15 … counts past the target.
                wanderOffset += wanderCounts;
                SetPosition(Follow(static_cast<std::int32_t>(target + wanderOffset)));
            }
        } else if (d[0] == kTorqueSetPoint) {
            counts.counter = d[3];
            velocityRunning = false;
        } else {
            counts.velocity = ReadInt16(d + 1);
            counts.counter = d[3];
            if (!move) {
                velocityRunning = false;
                break;
            }
            // Integrates the velocity over the time since the previous set-point.
            if (velocityRunning && now - lastVelocityFrame <= kVelocityGapLimit) {
                double seconds = std::chrono::duration<double>(now - lastVelocityFrame).count();
                velocityRemainder += counts.velocity * seconds;
                double whole = std::trunc(velocityRemainder);
                velocityRemainder -= whole;
                SetPosition(static_cast<std::int32_t>(config.position + static_cast<std::int64_t>(whole)));
            } else {
                velocityRemainder = 0.0;
            }
            velocityRunning = true;
            lastVelocityFrame = now;
        }
        break;
    }
}

// A silent module neither sends nor counts an answer. A timed delay ends here, on the first answer
// after its expiry, and not in Tick.
void SimModule::AppendAnswer(std::vector<can_frame>& out, Clock::time_point now) {
    if (silent) {
        return;
    }
    if (answerDelayUntil != Clock::time_point{} && now >= answerDelayUntil) {
        answerDelay = std::chrono::milliseconds(0);
        answerDelayUntil = Clock::time_point{};
    }
    can_frame answer = MakeFrame(config.canId + kAnswerOffset);
    std::uint8_t* d = answer.data;
    d[0] = static_cast<std::uint8_t>(ErrorBits());
    switch (config.kind) {
    case ModuleKind::Joint: {
        // Drift grows on every answer, whether or not the joint moved. It changes only the
        // reported value, never config.position.
        driftOffset += driftCounts;
        std::int32_t reported = static_cast<std::int32_t>(config.position + reportOffset + driftOffset);
        // The glitch adds to the next glitchAnswers answers only, then stops by itself.
        if (glitchAnswers > 0) {
            reported += glitchCounts;
            --glitchAnswers;
        }
        WriteUInt32(d + 1, static_cast<std::uint32_t>(reported));
        if (config.shortCurrentFormat) {
            d[5] = kShortCurrentBit;
            d[6] = ClampByte(config.current);
        } else {
            // Bit 7 of byte 5 must stay clear: it would switch the reader to short format.
            WriteUInt16(d + 5, static_cast<std::uint16_t>(std::clamp(config.current, 0, 0x7FFF)));
        }
        d[7] = static_cast<std::uint8_t>((config.inputs & 0x7F) | (referenced ? kReferencedBit : 0));
        break;
    }
    case ModuleKind::Dio:
        d[7] = static_cast<std::uint8_t>(config.inputs & 0x7F);
        break;
    case ModuleKind::JointV1:
        // The auxiliary value is offset by 127 and saturated, so -127 becomes 0, 0 becomes 127 and
        // 200 becomes 255.
        d[1] = ClampByte(config.auxiliary + 127);
        WriteUInt16(d + 2, static_cast<std::uint16_t>(config.position));
        d[4] = ClampByte(config.current);
        d[7] = config.inputs;
        break;
    }
    ++counts.answers;
    // With batchSize 4, answers 1–3 are held. At answer 4 the first two go out and two remain
    // held. Answer 5 then releases those two plus itself, so the second half leaves one set-point
    // later.
    if (batchSize > 0) {
        heldAnswers.push_back(answer);
        const std::size_t half = static_cast<std::size_t>(batchSize / 2);
        if (batchSecondHalf) {
            answer = heldAnswers.back();
            heldAnswers.pop_back();
            for (const can_frame& held : heldAnswers) Send(held, out, now);
            heldAnswers.clear();
            batchSecondHalf = false;
        } else if (heldAnswers.size() >= static_cast<std::size_t>(batchSize) && half > 0) {
            for (std::size_t i = 0; i < half; ++i) Send(heldAnswers[i], out, now);
            heldAnswers.erase(heldAnswers.begin(), heldAnswers.begin() + static_cast<std::ptrdiff_t>(half));
            batchSecondHalf = true;
            return;
        } else {
            return;
        }
    }
    Send(answer, out, now);
}

// A delayed answer is queued with its due time, and a later Tick releases it.
void SimModule::Send(const can_frame& answer, std::vector<can_frame>& out, Clock::time_point now) {
    if (answerDelay.count() > 0) {
        delayedAnswers.Keep(answer, now + answerDelay);
    } else {
        out.push_back(answer);
    }
}

// Values of 1 or below end batching. The held answers are queued as due at the current wall time,
// so the next Tick outputs them even when no delay is set.
void SimModule::SetAnswerBatch(int n) {
    batchSize = n > 1 ? n : 0;
    if (batchSize == 0) {
        // The next tick sends what is held.
        const Clock::time_point now = Clock::now();
        for (const can_frame& held : heldAnswers) delayedAnswers.Keep(held, now);
        heldAnswers.clear();
        batchSecondHalf = false;
    }
}

// A zero silentUntil means silence until SetSilent(false) is called. Delayed answers are released
// before referencing can complete in the same tick.
void SimModule::Tick(Clock::time_point now, std::vector<can_frame>& out) {
    if (silent && silentUntil != Clock::time_point{} && now >= silentUntil) {
        SetSilent(false);
    }
    delayedAnswers.TakeDue(now, out);
    if (referencing && !config.referenceNever && now >= referenceDue) {
        referencing = false;
        referenced = true;
    }
}

// Only joint modules send this frame. The temperature sits big-endian in bytes 6..7, and the other
// bytes stay zero from MakeFrame.
void SimModule::AppendTemperature(std::vector<can_frame>& out) const {
    if (silent || config.kind != ModuleKind::Joint) {
        return;
    }
    can_frame frame = MakeFrame(config.canId + kTemperatureOffset);
    frame.data[0] = kTemperatureFrame;
    WriteUInt16(frame.data + 6, static_cast<std::uint16_t>(std::clamp(config.temperature, 0, 0xFFFF)));
    out.push_back(frame);
}

// Starts from a copy of the counters, then overlays live state. errorBits is recomputed here, so
// it includes the current enable and stop bits.
ModuleState SimModule::State() const {
    ModuleState state = counts;
    state.kind = config.kind;
    state.canId = config.canId;
    state.position = config.position;
    state.enabled = enabled;
    state.referenced = referenced;
    state.referencing = referencing;
    state.silent = silent;
    state.latchedErrors = latched;
    state.errorBits = ErrorBits();
    return state;
}

}  // namespace DriveSim
