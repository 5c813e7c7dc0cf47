/*
 * Hosts a set of simulated CANopen nodes behind one bus object. The bus is built with callbacks
 * that send each incoming frame to HandleFrame, periodic ticks to Tick, and a third that wakes
 * WaitUntil callers; any frames the nodes append to `out` there are handed back to the bus. Node
 * state, the frame log and the SDO, PDO and NMT records are all guarded by stateMutex. Each public
 * accessor takes that lock, finds the node by ID and, where needed, narrows it with dynamic_cast
 * to a drive or I/O module, returning false when the node is absent or of the wrong kind. Frames
 * made outside bus callbacks (adding a node, injecting an emergency, powering on at Start) are
 * gathered under the lock and sent only after it is released.
 */
#include "canopensim/CanopenSimulator.h"

#include <cerrno>

namespace CanopenSim {

namespace {

constexpr int kPollMs = 1;
// Sizes the received-frame log built in the constructor.
constexpr std::size_t kFrameCapacity = 500000;

}  // namespace

CanopenSimulator::CanopenSimulator()
    : frames(kFrameCapacity),
      bus(
          kPollMs,
          [this](const can_frame& frame, Clock::time_point now, std::vector<can_frame>& out) {
              HandleFrame(frame, now, out);
          },
          [this](Clock::time_point now, std::vector<can_frame>& out) { Tick(now, out); },
          [this] { received.notify_all(); }) {}

// Stops the bus first, because every callback it holds captures this.
CanopenSimulator::~CanopenSimulator() { Stop(); }

// Linear search; the caller must already hold stateMutex, as every caller here does. AddNode
// refuses duplicates, so the first match is the only one.
CanopenNode* CanopenSimulator::Find(int node) const {
    for (const auto& candidate : nodes) {
        if (candidate->NodeId() == node) {
            return candidate.get();
        }
    }
    return nullptr;
}

// Checks range and uniqueness under the lock. A node added while the bus already runs is powered
// on at once. Otherwise Start powers on every node that was added before it.
bool CanopenSimulator::AddNode(std::unique_ptr<CanopenNode> node, std::string* errorText) {
    const int id = node->NodeId();
    std::vector<can_frame> out;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (id < 1 || id > 127) {
            if (errorText != nullptr) *errorText = "node ID " + std::to_string(id) + " outside 1..127";
            return false;
        }
        if (Find(id) != nullptr) {
            if (errorText != nullptr) *errorText = "node ID " + std::to_string(id) + " already taken";
            return false;
        }
        if (bus.IsRunning()) {
            node->PowerOn(Clock::now(), out);
        }
        nodes.push_back(std::move(node));
    }
    // Sent after the lock is released; `out` stays empty when the bus was not running, since
    // PowerOn was not called.
    bus.SendAll(out);
    return true;
}

bool CanopenSimulator::AddDrive(const DriveConfig& config, std::string* errorText) {
    return AddNode(std::make_unique<Cia402Drive>(config), errorText);
}

bool CanopenSimulator::AddIoModule(const IoConfig& config, std::string* errorText) {
    return AddNode(std::make_unique<Cia401Module>(config), errorText);
}

std::vector<int> CanopenSimulator::NodeIds() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    std::vector<int> ids;
    for (const auto& node : nodes) {
        ids.push_back(node->NodeId());
    }
    return ids;
}

bool CanopenSimulator::GetDrive(int node, DriveSnapshot* snapshot) const {
    std::lock_guard<std::mutex> lock(stateMutex);
    const auto* drive = dynamic_cast<const Cia402Drive*>(Find(node));
    if (drive == nullptr) {
        return false;
    }
    *snapshot = drive->Snapshot();
    return true;
}

bool CanopenSimulator::GetIoModule(int node, IoSnapshot* snapshot) const {
    std::lock_guard<std::mutex> lock(stateMutex);
    const auto* module = dynamic_cast<const Cia401Module*>(Find(node));
    if (module == nullptr) {
        return false;
    }
    *snapshot = module->Snapshot();
    return true;
}

bool CanopenSimulator::ReadObject(int node, std::uint16_t index, std::uint8_t subindex,
                                  std::uint32_t* value) const {
    std::lock_guard<std::mutex> lock(stateMutex);
    const CanopenNode* found = Find(node);
    if (found == nullptr) {
        return false;
    }
    // For a drive, the statusword at 0x6041:0 is read live from the drive, not from its
    // dictionary; every other object comes from the dictionary.
    if (const auto* drive = dynamic_cast<const Cia402Drive*>(found)) {
        if (index == 0x6041 && subindex == 0) {
            *value = drive->Statusword();
            return true;
        }
    }
    const ObjectEntry* entry = found->Dictionary().Find(index, subindex);
    if (entry == nullptr) {
        return false;
    }
    *value = entry->value;
    return true;
}

bool CanopenSimulator::SetObject(int node, std::uint16_t index, std::uint8_t subindex,
                                 std::uint32_t value) {
    std::lock_guard<std::mutex> lock(stateMutex);
    CanopenNode* found = Find(node);
    // Only entries that already exist may be overwritten; an unknown index or subindex is refused
    // rather than created.
    if (found == nullptr || found->Dictionary().Find(index, subindex) == nullptr) {
        return false;
    }
    found->Dictionary().Set(index, subindex, value);
    return true;
}

bool CanopenSimulator::SetHomingScript(int node, const std::vector<HomingStep>& script) {
    std::lock_guard<std::mutex> lock(stateMutex);
    auto* drive = dynamic_cast<Cia402Drive*>(Find(node));
    if (drive == nullptr) {
        return false;
    }
    drive->SetHomingScript(script);
    return true;
}

bool CanopenSimulator::InjectEmergency(int node, std::uint16_t code, std::uint8_t errorRegister,
                                       const std::array<std::uint8_t, 5>& manufacturer, bool toFault) {
    std::vector<can_frame> out;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        CanopenNode* found = Find(node);
        if (found == nullptr) {
            return false;
        }
        // A drive goes through InjectError, which is also told whether to enter fault (toFault).
        // Any other node just sends a plain emergency.
        if (auto* drive = dynamic_cast<Cia402Drive*>(found)) {
            drive->InjectError(code, errorRegister, manufacturer, toFault, out);
        } else {
            found->Emergency(code, errorRegister, manufacturer, out);
        }
        // A silent node keeps whatever state change the error made, but its frames are dropped.
        if (found->IsSilent()) {
            out.clear();
        }
    }
    bus.SendAll(out);
    return true;
}

bool CanopenSimulator::SetInputs(int node, std::uint64_t mask) {
    std::lock_guard<std::mutex> lock(stateMutex);
    auto* module = dynamic_cast<Cia401Module*>(Find(node));
    if (module == nullptr) {
        return false;
    }
    module->SetInputs(mask);
    return true;
}

bool CanopenSimulator::SetSilent(int node, bool silent) {
    std::lock_guard<std::mutex> lock(stateMutex);
    CanopenNode* found = Find(node);
    if (found == nullptr) {
        return false;
    }
    found->SetSilent(silent);
    return true;
}

bool CanopenSimulator::SilenceFor(int node, std::chrono::milliseconds duration) {
    std::lock_guard<std::mutex> lock(stateMutex);
    CanopenNode* found = Find(node);
    if (found == nullptr) {
        return false;
    }
    found->SetSilentUntil(Clock::now() + duration);
    return true;
}

bool CanopenSimulator::SetFollowLimit(int node, std::int32_t counts) {
    std::lock_guard<std::mutex> lock(stateMutex);
    auto* drive = dynamic_cast<Cia402Drive*>(Find(node));
    if (drive == nullptr) {
        return false;
    }
    drive->SetFollowLimit(counts);
    return true;
}

bool CanopenSimulator::SetCreepPercent(int node, int percent) {
    std::lock_guard<std::mutex> lock(stateMutex);
    auto* drive = dynamic_cast<Cia402Drive*>(Find(node));
    // Negative percentages are refused; there is no upper bound here, while the command-line tool
    // caps the value at 100 itself.
    if (drive == nullptr || percent < 0) return false;
    drive->SetCreepPercent(percent);
    return true;
}

bool CanopenSimulator::SetReadingDrift(int node, std::int32_t counts) {
    std::lock_guard<std::mutex> lock(stateMutex);
    auto* drive = dynamic_cast<Cia402Drive*>(Find(node));
    if (drive == nullptr) return false;
    drive->SetReadingDrift(counts);
    return true;
}

bool CanopenSimulator::SetWanderCounts(int node, std::int32_t counts) {
    std::lock_guard<std::mutex> lock(stateMutex);
    auto* drive = dynamic_cast<Cia402Drive*>(Find(node));
    if (drive == nullptr) return false;
    drive->SetWanderCounts(counts);
    return true;
}

bool CanopenSimulator::SetSyncAnswerBatch(int node, int n) {
    std::lock_guard<std::mutex> lock(stateMutex);
    CanopenNode* found = Find(node);
    // A batch size of 0 is accepted and, per the tool's usage, flushes the held answers and ends
    // batching; negative sizes are refused.
    if (found == nullptr || n < 0) return false;
    found->SetSyncAnswerBatch(n);
    return true;
}

bool CanopenSimulator::DelayFrames(int node, std::chrono::milliseconds delay, std::chrono::milliseconds duration) {
    std::lock_guard<std::mutex> lock(stateMutex);
    CanopenNode* found = Find(node);
    if (found == nullptr) {
        return false;
    }
    // A non-positive duration passes a default time point, which the tool's usage describes as a
    // delay lasting until it is set again (e.g. "late ID 0").
    found->DelayFrames(delay, duration.count() > 0 ? Clock::now() + duration : Clock::time_point{});
    return true;
}

int CanopenSimulator::SendFrame(int id, const std::uint8_t* data, int dlc) {
    // The ID must fit the 11-bit standard range (0 to CAN_SFF_MASK) and the length 0..8; otherwise
    // EINVAL, else whatever the bus returns.
    if (id < 0 || id > int(CAN_SFF_MASK) || dlc < 0 || dlc > 8) {
        return EINVAL;
    }
    return bus.SendAll({CanopenNode::MakeFrame(id, data, dlc)});
}

std::vector<ReceivedFrame> CanopenSimulator::Received() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return frames.Frames();
}

std::vector<ReceivedFrame> CanopenSimulator::ReceivedOn(int id) const {
    std::lock_guard<std::mutex> lock(stateMutex);
    // Matches on the 11-bit ID only, so flag bits in can_id do not affect the filter.
    return frames.Select([id](const can_frame& frame) { return int(frame.can_id & CAN_SFF_MASK) == id; });
}

std::uint64_t CanopenSimulator::ReceivedCount() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return frames.Count();
}

std::vector<SdoWrite> CanopenSimulator::SdoWrites(int node) const {
    std::lock_guard<std::mutex> lock(stateMutex);
    std::vector<SdoWrite> result;
    for (const SdoWrite& write : sdoWrites) {
        // Node 0 selects the writes of all nodes.
        if (node == 0 || write.node == node) {
            result.push_back(write);
        }
    }
    return result;
}

std::vector<PdoWrite> CanopenSimulator::PdoWrites(int node) const {
    std::lock_guard<std::mutex> lock(stateMutex);
    std::vector<PdoWrite> result;
    for (const PdoWrite& write : pdoWrites) {
        if (node == 0 || write.node == node) {
            result.push_back(write);
        }
    }
    return result;
}

std::uint64_t CanopenSimulator::AcceptedPdoCount(int node) const {
    std::lock_guard<std::mutex> lock(stateMutex);
    // Out-of-range node numbers give 0 instead of indexing the array.
    return node >= 0 && node < 128 ? acceptedPdos[static_cast<std::size_t>(node)] : 0;
}

std::vector<std::array<std::uint8_t, 2>> CanopenSimulator::NmtCommands() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return nmtCommands;
}

// Clears only the recorded traffic; node state and configured behaviour stay as they are.
void CanopenSimulator::ClearRecords() {
    std::lock_guard<std::mutex> lock(stateMutex);
    frames.Clear();
    sdoWrites.clear();
    pdoWrites.clear();
    nmtCommands.clear();
    acceptedPdos.fill(0);
}

bool CanopenSimulator::WaitUntil(const std::function<bool()>& condition,
                                 std::chrono::milliseconds timeout) const {
    // The condition is evaluated under stateMutex and re-checked when `received` is notified,
    // which HandleFrame does after every frame.
    return SimBus::WaitUntil(stateMutex, received, condition, timeout, 5);
}

// Returns the bus's error code, which the tool prints with strerror; the callback powers on every
// node added before Start and sends their frames outside the lock.
int CanopenSimulator::Start(const std::string& hubPath) {
    return bus.Start(hubPath, [this] {
        std::vector<can_frame> out;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            const auto now = Clock::now();
            for (auto& node : nodes) {
                node->PowerOn(now, out);
            }
        }
        bus.SendAll(out);
    });
}

void CanopenSimulator::Stop() { bus.Stop(); }

void CanopenSimulator::HandleFrame(const can_frame& frame, Clock::time_point now,
                                   std::vector<can_frame>& out) {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        frames.Add(frame, now);
        // NMT frames with at least two data bytes are recorded as those two bytes.
        if ((frame.can_id & CAN_SFF_MASK) == kNmtId && frame.can_dlc >= 2) {
            nmtCommands.push_back({frame.data[0], frame.data[1]});
        }
        // Every node sees every frame and decides for itself whether it applies; results are
        // recorded in the order the nodes were added.
        for (auto& node : nodes) {
            HandleResult result = node->Handle(frame, now, out);
            if (result.sdoWrite) {
                sdoWrites.push_back(result.write);
            }
            if (result.pdoWrite) {
                if (result.pdo.accepted) {
                    // Indexed by node ID, which AddNode keeps within 1..127.
                    ++acceptedPdos[static_cast<std::size_t>(node->NodeId())];
                }
                pdoWrites.push_back(std::move(result.pdo));
            }
        }
    }
    // Notified after the lock is released, so woken waiters can take it straight away.
    received.notify_all();
}

void CanopenSimulator::Tick(Clock::time_point now, std::vector<can_frame>& out) {
    // One lock covers the whole pass, so the nodes tick as one consistent step against HandleFrame
    // and the accessors.
    std::lock_guard<std::mutex> lock(stateMutex);
    for (auto& node : nodes) {
        node->Tick(now, out);
    }
}

}  // namespace CanopenSim
