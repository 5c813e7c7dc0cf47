/*
 * Plays drive and I/O modules on the virtual CAN bus through a BusEndpoint, whose thread calls
 * HandleFrame for each received frame, calls Tick between frames and wakes waiters through the
 * third callback. Module list, frame record, e-stop flag and periodic-frame timers are all guarded
 * by stateMutex. Each setter takes that lock, looks the module up by CAN ID and forwards the call,
 * returning false for an unknown ID. Frames produced while handling or ticking are appended to the
 * endpoint's out vector, while frames of its own go straight to bus.SendAll.
 */
#include "drivesim/DriveSimulator.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace DriveSim {

namespace {

// Longest wait for a frame before the timers are looked at again.
constexpr int kPollMs = 5;

// True only when none of the extended, remote or error flags are set, so 0x80000123 (extended) is
// rejected; only such frames are routed to modules or matched by ReceivedOn.
bool IsStandardDataFrame(const can_frame& frame) {
    return (frame.can_id & (CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_ERR_FLAG)) == 0;
}

// The frame starts zeroed and its DLC is the byte count, so bytes not given read as 0.
can_frame MakeFrame(int id, std::initializer_list<std::uint8_t> bytes) {
    can_frame frame{};
    frame.can_id = static_cast<canid_t>(id);
    frame.can_dlc = static_cast<__u8>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), frame.data);
    return frame;
}

// Big-endian split used by every frame built here: 0x1234 gives High 0x12 and Low 0x34, high byte
// first on the wire.
std::uint8_t High(std::uint16_t value) { return static_cast<std::uint8_t>(value >> 8); }
std::uint8_t Low(std::uint16_t value) { return static_cast<std::uint8_t>(value); }

}  // namespace

// The first callback routes each received frame, the second runs the timers and the third wakes
// threads waiting on received.
DriveSimulator::DriveSimulator()
    : bus(
          kPollMs,
          [this](const can_frame& frame, Clock::time_point now, std::vector<can_frame>& out) {
              HandleFrame(frame, now, out);
          },
          [this](Clock::time_point now, std::vector<can_frame>& out) { Tick(now, out); },
          [this] { received.notify_all(); }) {}

// Stops the endpoint first so its callbacks, which use this object's members, end before those
// members are destroyed.
DriveSimulator::~DriveSimulator() { Stop(); }

// --- Modules ---------------------------------------------------------------------------

bool DriveSimulator::LoadRobotFile(const std::string& path, std::string* errorText) {
    RobotFileModules file;
    // Reads the whole file before locking, so a read error leaves the module list untouched.
    if (!ReadRobotFile(path, &file, errorText)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(stateMutex);
    for (const ModuleConfig& config : file.joints) {
        // Every ID is checked before any module is added, so a clash with an existing module adds
        // nothing from the file.
        if (Find(config.canId) != nullptr) {
            if (errorText != nullptr) {
                *errorText = "CAN ID " + std::to_string(config.canId) + " of " + path +
                             " is already taken by another module";
            }
            return false;
        }
    }
    for (const ModuleConfig& config : file.joints) {
        modules.push_back(std::make_unique<SimModule>(config));
        // A new module takes the current e-stop state, so one added after SetEStop(true) starts
        // stopped.
        modules.back()->SetEStop(eStop);
    }
    return true;
}

bool DriveSimulator::AddModule(const ModuleConfig& config, std::string* errorText) {
    std::lock_guard<std::mutex> lock(stateMutex);
    std::string problem;
    // The range check comes before the duplicate check, and both fail without touching the module
    // list.
    if (config.canId < 0 || config.canId > SimModule::kHighestId) {
        problem = "CAN ID " + std::to_string(config.canId) + " outside 0.." +
                  std::to_string(SimModule::kHighestId);
    } else if (Find(config.canId) != nullptr) {
        problem = "CAN ID " + std::to_string(config.canId) + " is already taken by another module";
    }
    if (!problem.empty()) {
        if (errorText != nullptr) {
            *errorText = problem;
        }
        return false;
    }
    modules.push_back(std::make_unique<SimModule>(config));
    modules.back()->SetEStop(eStop);
    return true;
}

std::vector<int> DriveSimulator::ModuleIds() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    std::vector<int> ids;
    // IDs come back in the order the modules were added.
    for (const auto& module : modules) {
        ids.push_back(module->CanId());
    }
    return ids;
}

bool DriveSimulator::GetModuleState(int canId, ModuleState* state) const {
    std::lock_guard<std::mutex> lock(stateMutex);
    const SimModule* module = Find(canId);
    if (module == nullptr) {
        return false;
    }
    *state = module->State();
    return true;
}

// Linear search returning the first module with that ID; callers must already hold stateMutex,
// since it takes no lock itself.
SimModule* DriveSimulator::Find(int canId) {
    for (auto& module : modules) {
        if (module->CanId() == canId) {
            return module.get();
        }
    }
    return nullptr;
}

const SimModule* DriveSimulator::Find(int canId) const {
    return const_cast<DriveSimulator*>(this)->Find(canId);
}

// --- Periodic frames ---------------------------------------------------------------------

void DriveSimulator::SetMainDio(const MainDio& settings) {
    std::lock_guard<std::mutex> lock(stateMutex);
    mainDio = settings;
    // A period below 1 ms is raised to 1, so Tick never schedules the next frame at the same
    // instant; setting nextMainDio to now makes the next tick send at once.
    mainDio.periodMs = std::max(1, mainDio.periodMs);
    nextMainDio = Clock::now();
}

void DriveSimulator::SetTemperaturePeriodMs(int ms) {
    std::lock_guard<std::mutex> lock(stateMutex);
    // A period of 0 turns the periodic temperature frames off in Tick; otherwise the first one
    // goes out a full period from now.
    temperaturePeriodMs = std::max(0, ms);
    nextTemperature = Clock::now() + std::chrono::milliseconds(temperaturePeriodMs);
}

void DriveSimulator::AppendMainDio(std::vector<can_frame>& out) const {
    // A cut supply shows as both status bits clear.
    const bool low = mainDio.statusLow && !eStop;
    const bool high = mainDio.statusHigh && !eStop;
    out.push_back(MakeFrame(kMainDioId, {0x00, 0x00, High(mainDio.supplyRaw), Low(mainDio.supplyRaw),
                                         High(mainDio.secondRaw), Low(mainDio.secondRaw),
                                         static_cast<std::uint8_t>(low ? 0x80 : 0x00),
                                         static_cast<std::uint8_t>(high ? 0x80 : 0x00)}));
}

// --- Recording -----------------------------------------------------------------------------

void DriveSimulator::SetRecordCapacity(std::size_t frames) {
    std::lock_guard<std::mutex> lock(stateMutex);
    recorded.SetCapacity(frames);
}

std::vector<ReceivedFrame> DriveSimulator::Received() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return recorded.Frames();
}

std::vector<ReceivedFrame> DriveSimulator::ReceivedOn(int canId) const {
    std::lock_guard<std::mutex> lock(stateMutex);
    // Only standard data frames whose whole identifier equals canId are returned.
    return recorded.Select([canId](const can_frame& frame) {
        return IsStandardDataFrame(frame) && static_cast<int>(frame.can_id) == canId;
    });
}

std::uint64_t DriveSimulator::ReceivedCount() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return recorded.Count();
}

void DriveSimulator::ClearReceived() {
    std::lock_guard<std::mutex> lock(stateMutex);
    recorded.Clear();
}

bool DriveSimulator::WaitForReceived(std::uint64_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(stateMutex);
    // The predicate is re-checked under the lock on every notify; false means the count was not
    // reached before the timeout.
    return received.wait_for(lock, timeout, [&] { return recorded.Count() >= count; });
}

bool DriveSimulator::WaitUntil(const std::function<bool()>& condition,
                               std::chrono::milliseconds timeout) const {
    // Passes kPollMs so the condition is also re-checked periodically, not only when a frame
    // arrives.
    return SimBus::WaitUntil(stateMutex, received, condition, timeout, kPollMs);
}

// --- Running ---------------------------------------------------------------------------------

int DriveSimulator::Start(const std::string& hubPath) {
    // The callback clears the record and makes both periodic frames due at the first tick; the
    // result is 0 or an errno, which main prints with strerror.
    return bus.Start(hubPath, [this] {
        std::lock_guard<std::mutex> lock(stateMutex);
        recorded.Clear();
        const auto now = Clock::now();
        nextMainDio = now;
        nextTemperature = now;
    });
}

void DriveSimulator::Stop() { bus.Stop(); }

void DriveSimulator::HandleFrame(const can_frame& frame, Clock::time_point now,
                                 std::vector<can_frame>& out) {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // Every frame is recorded, extended, remote and error frames too, but only a standard data
        // frame reaches the module with that exact ID; frames for unknown IDs are just recorded.
        recorded.Add(frame, now);
        if (IsStandardDataFrame(frame)) {
            if (SimModule* module = Find(static_cast<int>(frame.can_id))) {
                module->Handle(frame, now, out);
            }
        }
    }
    // Notifying after the lock is released lets woken waiters take the mutex at once.
    received.notify_all();
}

void DriveSimulator::Tick(Clock::time_point now, std::vector<can_frame>& out) {
    std::lock_guard<std::mutex> lock(stateMutex);
    // Modules are ticked first and in insertion order, then the main DIO frame, then temperatures.
    for (auto& module : modules) {
        module->Tick(now, out);
    }
    if (mainDio.active && now >= nextMainDio) {
        AppendMainDio(out);
        // The next due time counts from now, not from the missed one: with a 100 ms period and a
        // tick at 103 ms, the next frame is due at 203 ms, so a late tick sends one frame, not a
        // burst.
        nextMainDio = now + std::chrono::milliseconds(mainDio.periodMs);
    }
    if (temperaturePeriodMs > 0 && now >= nextTemperature) {
        for (const auto& module : modules) {
            module->AppendTemperature(out);
        }
        nextTemperature = now + std::chrono::milliseconds(temperaturePeriodMs);
    }
}

// --- Faults and module behaviour -------------------------------------------------------------

bool DriveSimulator::InjectError(int canId, int bits) {
    std::lock_guard<std::mutex> lock(stateMutex);
    SimModule* module = Find(canId);
    if (module == nullptr) {
        return false;
    }
    module->InjectError(bits);
    return true;
}

// Same as InjectError with only the position-lag bit.
bool DriveSimulator::InjectPositionLag(int canId) { return InjectError(canId, ErrorBit::kPositionLag); }

void DriveSimulator::SetEStop(bool active) {
    std::lock_guard<std::mutex> lock(stateMutex);
    // Stored so modules added later start in the same e-stop state.
    eStop = active;
    for (auto& module : modules) {
        module->SetEStop(active);
    }
    nextMainDio = Clock::now();  // the board reports the change at once
}

bool DriveSimulator::SetSilent(int canId, bool silent) {
    std::lock_guard<std::mutex> lock(stateMutex);
    SimModule* module = Find(canId);
    if (module == nullptr) {
        return false;
    }
    module->SetSilent(silent);
    return true;
}

bool DriveSimulator::SilenceFor(int canId, std::chrono::milliseconds duration) {
    std::lock_guard<std::mutex> lock(stateMutex);
    SimModule* module = Find(canId);
    if (module == nullptr) {
        return false;
    }
    // The deadline counts from now and replaces any earlier one rather than extending it.
    module->SetSilentUntil(Clock::now() + duration);
    return true;
}

bool DriveSimulator::SetReportOffset(int canId, std::int32_t counts) {
    std::lock_guard<std::mutex> lock(stateMutex);
    SimModule* module = Find(canId);
    if (module == nullptr) return false;
    module->SetReportOffset(counts);
    return true;
}

bool DriveSimulator::SetReportGlitch(int canId, std::int32_t counts, int answers) {
    std::lock_guard<std::mutex> lock(stateMutex);
    SimModule* module = Find(canId);
    if (module == nullptr) return false;
    module->SetReportGlitch(counts, answers);
    return true;
}

bool DriveSimulator::SetFollowLimit(int canId, std::int32_t counts) {
    std::lock_guard<std::mutex> lock(stateMutex);
    SimModule* module = Find(canId);
    if (module == nullptr) return false;
    module->SetFollowLimit(counts);
    return true;
}

bool DriveSimulator::SetCreepPercent(int canId, int percent) {
    std::lock_guard<std::mutex> lock(stateMutex);
    SimModule* module = Find(canId);
    // Negative percentages are refused here; the upper bound of 100 is only enforced by the
    // command line.
    if (module == nullptr || percent < 0) return false;
    module->SetCreepPercent(percent);
    return true;
}

bool DriveSimulator::SetReadingDrift(int canId, std::int32_t counts) {
    std::lock_guard<std::mutex> lock(stateMutex);
    SimModule* module = Find(canId);
    if (module == nullptr) return false;
    module->SetReadingDrift(counts);
    return true;
}

bool DriveSimulator::SetWanderCounts(int canId, std::int32_t counts) {
    std::lock_guard<std::mutex> lock(stateMutex);
    SimModule* module = Find(canId);
    if (module == nullptr) return false;
    module->SetWanderCounts(counts);
    return true;
}

bool DriveSimulator::SetAnswerBatch(int canId, int n) {
    std::lock_guard<std::mutex> lock(stateMutex);
    SimModule* module = Find(canId);
    // A negative batch size is refused; 0 is passed on, and the command-line help describes it as
    // flushing held answers and ending batching.
    if (module == nullptr || n < 0) return false;
    module->SetAnswerBatch(n);
    return true;
}

bool DriveSimulator::DelayAnswers(int canId, std::chrono::milliseconds delay, std::chrono::milliseconds duration) {
    std::lock_guard<std::mutex> lock(stateMutex);
    SimModule* module = Find(canId);
    if (module == nullptr) return false;
    // A duration of zero or less passes an empty time point instead of a deadline; the stdin
    // command 'late ID MS' without FOR relies on this to last until 'late ID 0'.
    module->SetAnswerDelay(delay, duration.count() > 0 ? Clock::now() + duration : Clock::time_point{});
    return true;
}

bool DriveSimulator::SetInputs(int canId, std::uint8_t inputs) {
    std::lock_guard<std::mutex> lock(stateMutex);
    SimModule* module = Find(canId);
    if (module == nullptr) {
        return false;
    }
    module->SetInputs(inputs);
    return true;
}

bool DriveSimulator::SetCurrent(int canId, int raw, bool shortFormat) {
    std::lock_guard<std::mutex> lock(stateMutex);
    SimModule* module = Find(canId);
    if (module == nullptr) {
        return false;
    }
    module->SetCurrent(raw, shortFormat);
    return true;
}

bool DriveSimulator::SetTemperature(int canId, int raw) {
    std::lock_guard<std::mutex> lock(stateMutex);
    SimModule* module = Find(canId);
    if (module == nullptr) {
        return false;
    }
    module->SetTemperature(raw);
    return true;
}

bool DriveSimulator::SetReferenceDelayMs(int canId, int ms) {
    std::lock_guard<std::mutex> lock(stateMutex);
    SimModule* module = Find(canId);
    if (module == nullptr) {
        return false;
    }
    module->SetReferenceDelayMs(ms);
    return true;
}

bool DriveSimulator::SetReferenceNever(int canId, bool never) {
    std::lock_guard<std::mutex> lock(stateMutex);
    SimModule* module = Find(canId);
    if (module == nullptr) {
        return false;
    }
    module->SetReferenceNever(never);
    return true;
}

void DriveSimulator::SetReferenceDelayMsAll(int ms) {
    std::lock_guard<std::mutex> lock(stateMutex);
    // Only modules present now get the delay; modules added later keep their own.
    for (auto& module : modules) {
        module->SetReferenceDelayMs(ms);
    }
}

// --- Frames of its own -------------------------------------------------------------------------

int DriveSimulator::SendFrame(int id, const std::uint8_t* data, int dlc) {
    // Accepts 11-bit identifiers and a DLC of 0..8 and needs data whenever the DLC is non-zero;
    // anything else returns EINVAL without sending.
    if (id < 0 || id > static_cast<int>(CAN_SFF_MASK) || dlc < 0 || dlc > CAN_MAX_DLEN ||
        (dlc > 0 && data == nullptr)) {
        return EINVAL;
    }
    can_frame frame{};
    frame.can_id = static_cast<canid_t>(id);
    frame.can_dlc = static_cast<__u8>(dlc);
    if (dlc > 0) {
        std::memcpy(frame.data, data, static_cast<std::size_t>(dlc));
    }
    // Goes straight to the bus without stateMutex and is neither passed to a module nor recorded
    // here.
    return bus.SendAll({frame});
}

int DriveSimulator::SendShutdownRequest(std::uint8_t stage) {
    // The stage byte sits second in the eight-byte frame; main sends stage 1, then stage 2 after
    // 200 ms.
    return bus.SendAll({MakeFrame(kShutdownRequestId, {0x01, stage, 0x71, 0, 0, 0, 0, 0})});
}

int DriveSimulator::SendEvent(int canId, std::uint8_t event, std::uint16_t value1,
                              std::uint16_t value2, std::uint8_t byte2) {
    if (canId < 0 || canId > static_cast<int>(CAN_SFF_MASK)) {
        return EINVAL;
    }
    // Layout: 0x07, 0x00, byte2, event, then value1 and value2 big-endian.
    return bus.SendAll({MakeFrame(canId, {0x07, 0x00, byte2, event, High(value1), Low(value1),
                                      High(value2), Low(value2)})});
}

int DriveSimulator::SendForeignSetPoint(int canId, std::int32_t position, std::uint8_t counter) {
    if (canId < 0 || canId > static_cast<int>(CAN_SFF_MASK)) {
        return EINVAL;
    }
    const auto p = static_cast<std::uint32_t>(position);
    // The position goes out as two's complement big-endian in bytes 2..5 and the counter in byte
    // 6: -1 gives FF FF FF FF.
    return bus.SendAll({MakeFrame(canId, {0x14, 128, static_cast<std::uint8_t>(p >> 24),
                                      static_cast<std::uint8_t>(p >> 16),
                                      static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p),
                                      counter, 0x00})});
}

int DriveSimulator::SendTemperatures() {
    std::vector<can_frame> out;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        for (const auto& module : modules) {
            module->AppendTemperature(out);
        }
    }
    return bus.SendAll(out);
}

}  // namespace DriveSim
