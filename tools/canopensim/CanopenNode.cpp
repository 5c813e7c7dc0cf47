/*
 * Simulates one CANopen node on Linux SocketCAN can_frame values: NMT state, expedited SDO access
 * to an object dictionary, receive and transmit PDOs, heartbeat and emergency messages. Handle
 * takes one incoming frame and Tick is called repeatedly; both append answer frames to out and
 * then pass the new ones through Withhold, which drops them while silent or moves them into
 * delayedFrames for a set delay. The dictionary is the one store: PDO settings, mappings and
 * mapped values all live in it, so SDO writes, PDO payloads and emergencies all work by reading
 * and setting entries. CheckWrite, OnWritten, OnSync and OnTick are called at fixed points so a
 * device built on this node can add its own behaviour.
 */
#include "canopensim/CanopenNode.h"

#include <algorithm>
#include <cstring>

namespace CanopenSim {

namespace {

// PDO n, counted from 1, uses base + n - 1: receive PDO 2 has its communication record at 0x1401
// and its mapping at 0x1601.
constexpr std::uint16_t kReceiveCommunication = 0x1400;
constexpr std::uint16_t kReceiveMapping = 0x1600;
constexpr std::uint16_t kTransmitCommunication = 0x1800;
constexpr std::uint16_t kTransmitMapping = 0x1A00;
// Every PDO gets this many mapping subentries, whether filled or zero.
constexpr int kMaxMappedObjects = 8;

// Reads size bytes with the first byte lowest: {0x34, 0x12} with size 2 gives 0x1234.
std::uint32_t LittleEndian(const std::uint8_t* data, int size) {
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) {
        value = (value << 8) | data[i];
    }
    return value;
}

// Writes only size bytes, so higher bytes of value are dropped.
void PutLittleEndian(std::uint8_t* data, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) {
        data[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// A COB-ID counts as enabled while none of its kPdoInvalid bits are set.
bool IsValid(std::uint32_t cobId) { return (cobId & kPdoInvalid) == 0; }

}  // namespace

// With dlc 0 nothing is copied; frame{} zeroes the unused data bytes and the id flags.
can_frame CanopenNode::MakeFrame(int id, const std::uint8_t* data, int dlc) {
    can_frame frame{};
    frame.can_id = static_cast<canid_t>(id);
    frame.can_dlc = static_cast<__u8>(dlc);
    if (dlc > 0) {
        std::memcpy(frame.data, data, static_cast<std::size_t>(dlc));
    }
    return frame;
}

CanopenNode::CanopenNode(int nodeId, std::uint32_t deviceType, const std::string& deviceName,
                         const std::string& firmware)
    : nodeId(nodeId) {
    // Every node gets the same fixed entries: device type, error register, the error history count
    // with eight slots, name, firmware, emergency COB-ID and heartbeat period.
    dictionary.Add(0x1000, 0, 4, Access::ReadOnly, false, deviceType);
    dictionary.Add(0x1001, 0, 1, Access::ReadOnly, true, 0);
    dictionary.Add(0x1003, 0, 1, Access::ReadWrite, false, 0);
    for (int k = 1; k <= 8; ++k) {
        dictionary.Add(0x1003, static_cast<std::uint8_t>(k), 4, Access::ReadOnly, false, 0);
    }
    AddText(0x1008, deviceName);
    AddText(0x100A, firmware);
    dictionary.Add(0x1014, 0, 4, Access::ReadOnly, false, std::uint32_t(kEmcyBase + nodeId));
    // A heartbeat period of 0 keeps the heartbeat off, as Tick sends none while it is 0.
    dictionary.Add(0x1017, 0, 2, Access::ReadWrite, false, 0);
}

// One character per subindex: "ab" gives subindex 0 = 2, subindex 1 = 'a', subindex 2 = 'b', and
// zeros up to kMaxTextLength; a longer text is cut at kMaxTextLength.
void CanopenNode::AddText(std::uint16_t index, const std::string& text) {
    const std::size_t length = std::min(text.size(), kMaxTextLength);
    dictionary.Add(index, 0, 1, Access::ReadOnly, false, static_cast<std::uint32_t>(length));
    for (std::size_t k = 1; k <= kMaxTextLength; ++k) {
        const std::uint32_t c = k <= length ? static_cast<unsigned char>(text[k - 1]) : 0;
        dictionary.Add(index, static_cast<std::uint8_t>(k), 1, Access::ReadOnly, false, c);
    }
}

// n counts from 1; subindex 0 of the communication record holds 2, its highest subindex. Mapping
// slots past the given list are filled with 0.
void CanopenNode::AddReceivePdo(int n, std::uint32_t cobId, std::uint8_t type,
                                const std::vector<std::uint32_t>& mapping) {
    const auto comm = static_cast<std::uint16_t>(kReceiveCommunication + n - 1);
    const auto map = static_cast<std::uint16_t>(kReceiveMapping + n - 1);
    dictionary.Add(comm, 0, 1, Access::ReadOnly, false, 2);
    dictionary.Add(comm, 1, 4, Access::ReadWrite, false, cobId);
    dictionary.Add(comm, 2, 1, Access::ReadWrite, false, type);
    dictionary.Add(map, 0, 1, Access::ReadWrite, false, static_cast<std::uint32_t>(mapping.size()));
    for (int k = 1; k <= kMaxMappedObjects; ++k) {
        const std::size_t i = static_cast<std::size_t>(k - 1);
        dictionary.Add(map, static_cast<std::uint8_t>(k), 4, Access::ReadWrite, false,
                       i < mapping.size() ? mapping[i] : 0);
    }
}

void CanopenNode::AddTransmitPdo(int n, std::uint32_t cobId, std::uint8_t type,
                                 const std::vector<std::uint32_t>& mapping) {
    const auto comm = static_cast<std::uint16_t>(kTransmitCommunication + n - 1);
    const auto map = static_cast<std::uint16_t>(kTransmitMapping + n - 1);
    // Subindex 0 holds 5 as the highest subindex; subindex 4 is not created.
    dictionary.Add(comm, 0, 1, Access::ReadOnly, false, 5);
    dictionary.Add(comm, 1, 4, Access::ReadWrite, false, cobId);
    dictionary.Add(comm, 2, 1, Access::ReadWrite, false, type);
    dictionary.Add(comm, 3, 2, Access::ReadWrite, false, 0);  // inhibit time, 100 us
    dictionary.Add(comm, 5, 2, Access::ReadWrite, false, 0);  // event timer, ms
    dictionary.Add(map, 0, 1, Access::ReadWrite, false, static_cast<std::uint32_t>(mapping.size()));
    for (int k = 1; k <= kMaxMappedObjects; ++k) {
        const std::size_t i = static_cast<std::size_t>(k - 1);
        dictionary.Add(map, static_cast<std::uint8_t>(k), 4, Access::ReadWrite, false,
                       i < mapping.size() ? mapping[i] : 0);
    }
}

void CanopenNode::PowerOn(Clock::time_point now, std::vector<can_frame>& out) {
    BootUp(now, out);
}

// Clearing the receive and transmit runtime drops any pending payload and last-sent copy, so a
// rebooted node starts PDO traffic afresh. The next heartbeat falls one period after the boot-up
// frame.
void CanopenNode::BootUp(Clock::time_point now, std::vector<can_frame>& out) {
    nmtState = Nmt::kPreOperational;
    receive = {};
    transmit = {};
    const std::uint8_t data[1] = {Nmt::kBootUp};
    out.push_back(MakeFrame(kHeartbeatBase + nodeId, data, 1));
    nextHeartbeat = now + std::chrono::milliseconds(dictionary.Get(0x1017, 0));
}

// Dispatches by identifier to NMT, SYNC, this node's SDO channel or a matching receive PDO; frames
// for other nodes fall through with an empty result.
HandleResult CanopenNode::Handle(const can_frame& frame, Clock::time_point now,
                                 std::vector<can_frame>& out) {
    HandleResult result;
    // Extended, remote and error frames are ignored.
    if ((frame.can_id & (CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_ERR_FLAG)) != 0) {
        return result;
    }
    // before marks where this call's frames begin, so batching and Withhold touch only those.
    const std::size_t before = out.size();
    const int id = static_cast<int>(frame.can_id & CAN_SFF_MASK);
    if (id == kNmtId) {
        HandleNmt(frame, now, out);
    } else if (id == kSyncId) {
        HandleSync(now, out);
        // Batching is skipped while silent, where Withhold would drop the answers anyway.
        if (syncBatch > 0 && !silent) BatchSyncAnswers(out, before);
    } else if (id == kSdoRequestBase + nodeId) {
        // A stopped node ignores SDO requests without answering.
        if (nmtState != Nmt::kStopped) {
            HandleSdo(frame, now, out, result);
        }
    } else {
        // Here n counts from 0; the first enabled receive PDO whose COB-ID matches takes the
        // frame, and records never added are skipped by the Find check.
        for (int n = 0; n < kPdoCount; ++n) {
            const auto comm = static_cast<std::uint16_t>(kReceiveCommunication + n);
            if (dictionary.Find(comm, 1) == nullptr) {
                continue;
            }
            const std::uint32_t cobId = dictionary.Get(comm, 1);
            if (IsValid(cobId) && int(cobId & CAN_SFF_MASK) == id) {
                HandleReceivePdo(n, frame, now, out, result);
                break;
            }
        }
    }
    Withhold(out, before, now);
    return result;
}

// 0 or 1 turns batching off. Turning it off releases the held answers with a zero due time, so the
// next Tick's TakeDue sends them all.
void CanopenNode::SetSyncAnswerBatch(int n) {
    syncBatch = n > 1 ? n : 0;
    if (syncBatch > 0) return;
    // Due at once: they leave at the next tick, whatever clock the bus runs on.
    for (const auto& answers : heldSyncAnswers) {
        for (const can_frame& f : answers) delayedFrames.Keep(f, Clock::time_point{});
    }
    heldSyncAnswers.clear();
    syncBatchSecondHalf = false;
}

// Holds each SYNC's answers as one group. With syncBatch 4: the first three SYNCs are held; at the
// fourth, four groups are held and the first two are released; at the fifth, all three held groups
// (SYNCs 3, 4 and 5) are released and the cycle restarts.
void CanopenNode::BatchSyncAnswers(std::vector<can_frame>& out, std::size_t before) {
    heldSyncAnswers.emplace_back(out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
    out.resize(before);
    std::size_t due = 0;
    if (syncBatchSecondHalf) {
        due = heldSyncAnswers.size();
        syncBatchSecondHalf = false;
    } else if (heldSyncAnswers.size() >= static_cast<std::size_t>(syncBatch)) {
        due = static_cast<std::size_t>(syncBatch / 2);
        syncBatchSecondHalf = true;
    }
    for (std::size_t k = 0; k < due; ++k) out.insert(out.end(), heldSyncAnswers[k].begin(), heldSyncAnswers[k].end());
    heldSyncAnswers.erase(heldSyncAnswers.begin(), heldSyncAnswers.begin() + static_cast<std::ptrdiff_t>(due));
}

// Only frames from index before onward are affected, so frames already in out from other nodes
// stay.
void CanopenNode::Withhold(std::vector<can_frame>& out, std::size_t before, Clock::time_point now) {
    if (silent) {
        out.resize(before);
        return;
    }
    // A zero frameDelayUntil means the delay has no end; otherwise the delay is cleared once its
    // end has passed.
    if (frameDelayUntil != Clock::time_point{} && now >= frameDelayUntil) {
        frameDelay = std::chrono::milliseconds(0);
        frameDelayUntil = Clock::time_point{};
    }
    if (frameDelay.count() <= 0) return;
    for (std::size_t k = before; k < out.size(); ++k) delayedFrames.Keep(out[k], now + frameDelay);
    out.resize(before);
}

void CanopenNode::HandleNmt(const can_frame& frame, Clock::time_point now,
                            std::vector<can_frame>& out) {
    // data[1] addresses the node: 0 reaches every node, any other value only the node with that
    // id.
    if (frame.can_dlc < 2 || (frame.data[1] != 0 && frame.data[1] != nodeId)) {
        return;
    }
    switch (frame.data[0]) {
        // Transmit runtime is reset only when entering operational, so each transmit PDO then
        // counts as changed and is sent at its first chance.
        case 0x01:
            if (nmtState != Nmt::kOperational) {
                nmtState = Nmt::kOperational;
                for (PdoRuntime& runtime : transmit) {
                    runtime = PdoRuntime{};
                }
            }
            break;
        case 0x02:
            nmtState = Nmt::kStopped;
            break;
        case 0x80:
            nmtState = Nmt::kPreOperational;
            break;
        // Resets the whole dictionary to defaults and runs the application hook before booting up
        // again.
        case 0x81:
            dictionary = defaults;
            OnResetApplication();
            BootUp(now, out);
            break;
        // Resets only 0x1000 to 0x1FFF from defaults, so values outside that range keep their
        // state.
        case 0x82:
            dictionary.RestoreRange(defaults, 0x1000, 0x1FFF);
            BootUp(now, out);
            break;
        default:
            break;
    }
}

// Abort layout: 0x80, index low then high byte, subindex, then the four-byte abort code.
void CanopenNode::SendAbort(std::uint16_t index, std::uint8_t subindex, std::uint32_t code,
                            std::vector<can_frame>& out) const {
    std::uint8_t data[8] = {0x80, static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8),
                            subindex, 0, 0, 0, 0};
    PutLittleEndian(data + 4, code, 4);
    out.push_back(MakeFrame(kSdoAnswerBase + nodeId, data, 8));
}

void CanopenNode::HandleSdo(const can_frame& frame, Clock::time_point now,
                            std::vector<can_frame>& out, HandleResult& result) {
    // Requests with a length other than 8 get no answer at all.
    if (frame.can_dlc != 8) {
        return;  // not an SDO frame of this protocol
    }
    const std::uint8_t command = frame.data[0];
    const auto index = static_cast<std::uint16_t>(frame.data[1] | (frame.data[2] << 8));
    const std::uint8_t subindex = frame.data[3];
    // The top three bits of the command byte: 1 is a download (write), 2 an upload (read), 4 an
    // abort.
    const int specifier = command >> 5;
    if (specifier == 4) {
        return;  // the client aborts; nothing is pending on an expedited server
    }
    if (specifier == 2) {
        // CheckUpload rejects the read before the entry is looked up, so Find is reached only
        // after it passes.
        const std::uint32_t abort = dictionary.CheckUpload(index, subindex);
        if (abort != 0) {
            SendAbort(index, subindex, abort, out);
            return;
        }
        // Feedback values are refreshed first, so a read returns current data.
        RefreshFeedback();
        const ObjectEntry* entry = dictionary.Find(index, subindex);
        // Expedited upload answer with the count of unused bytes in bits 2 and 3: a 2-byte entry
        // gives 0x43 | 0x08 = 0x4B.
        std::uint8_t data[8] = {static_cast<std::uint8_t>(0x43 | ((4 - entry->size) << 2)),
                                frame.data[1], frame.data[2], subindex, 0, 0, 0, 0};
        PutLittleEndian(data + 4, entry->value, entry->size);
        out.push_back(MakeFrame(kSdoAnswerBase + nodeId, data, 8));
        return;
    }
    if (specifier != 1) {
        SendAbort(index, subindex, Abort::kCommandUnknown, out);
        return;
    }
    // The write is reported even when it is refused, with abortCode set, so the caller also sees
    // rejected writes.
    result.sdoWrite = true;
    SdoWrite& write = result.write;
    write.node = nodeId;
    write.index = index;
    write.subindex = subindex;
    // Bit 0 says the size is given, in bits 2 and 3 as unused bytes: command 0x2B gives specifier
    // 1, both low bits set and size 4 - 2 = 2. Without bit 0 the size is 0 and all four data bytes
    // are read.
    write.size = (command & 0x01) != 0 ? 4 - ((command >> 2) & 0x03) : 0;
    write.value = LittleEndian(frame.data + 4, write.size == 0 ? 4 : write.size);
    if ((command & 0x02) == 0) {
        write.abortCode = Abort::kCommandUnknown;  // segmented transfers are not served
    } else {
        write.abortCode = dictionary.CheckDownload(index, subindex, write.size);
    }
    // The checks run in order: dictionary access and size, then the communication rules, then the
    // device hook; the first non-zero code stops the write.
    if (write.abortCode == 0) {
        write.abortCode = CheckCommunicationWrite(index, subindex, write.value);
    }
    if (write.abortCode == 0) {
        write.abortCode = CheckWrite(index, subindex, write.value);
    }
    if (write.abortCode != 0) {
        SendAbort(index, subindex, write.abortCode, out);
        return;
    }
    // The answer frame goes out before OnWritten, so any frames the hook adds follow the
    // confirmation; the hook gets the value as stored.
    dictionary.Set(index, subindex, write.value);
    const std::uint8_t data[8] = {0x60, frame.data[1], frame.data[2], subindex, 0, 0, 0, 0};
    out.push_back(MakeFrame(kSdoAnswerBase + nodeId, data, 8));
    OnWritten(index, subindex, dictionary.Get(index, subindex), now, out);
}

// Sums the low-byte bit lengths of the first count entries: entries of 16 and 32 bits give 48
// bits, or 6 bytes.
int CanopenNode::MappedBytes(std::uint16_t mappingIndex) const {
    const std::uint32_t count = dictionary.Get(mappingIndex, 0);
    unsigned bits = 0;
    for (std::uint32_t k = 1; k <= count; ++k) {
        bits += dictionary.Get(mappingIndex, static_cast<std::uint8_t>(k)) & 0xFF;
    }
    return static_cast<int>(bits / 8);
}

std::uint32_t CanopenNode::CheckCommunicationWrite(std::uint16_t index, std::uint8_t subindex,
                                                   std::uint32_t value) const {
    // Subindex 0 of the error history accepts only 0, which clears it.
    if (index == 0x1003 && subindex == 0) {
        return value == 0 ? 0 : Abort::kInvalidValue;  // only clearing the history is allowed
    }
    const bool receiveComm = index >= kReceiveCommunication && index < kReceiveCommunication + kPdoCount;
    const bool transmitComm = index >= kTransmitCommunication && index < kTransmitCommunication + kPdoCount;
    // An enabled PDO may be disabled or rewritten with the same identifier; moving it to another
    // identifier while enabled is refused.
    if ((receiveComm || transmitComm) && subindex == 1) {
        const std::uint32_t current = dictionary.Get(index, 1);
        // A valid PDO keeps its identifier; it must be disabled first.
        if (IsValid(current) && IsValid(value) && (current & CAN_SFF_MASK) != (value & CAN_SFF_MASK)) {
            return Abort::kInvalidValue;
        }
        return 0;
    }
    const bool receiveMap = index >= kReceiveMapping && index < kReceiveMapping + kPdoCount;
    const bool transmitMap = index >= kTransmitMapping && index < kTransmitMapping + kPdoCount;
    if (!receiveMap && !transmitMap) {
        return 0;
    }
    // The mapping index minus 0x200 is its communication index: 0x1600 maps to 0x1400 and 0x1A00
    // to 0x1800. Mappings change only while their PDO is disabled.
    const auto comm = static_cast<std::uint16_t>(index - 0x200);
    if (IsValid(dictionary.Get(comm, 1))) {
        return Abort::kWrongState;
    }
    // A new count needs every entry below it to be non-zero and at most 64 bits in all: entries of
    // 32, 32 and 8 bits give 72 and are refused with kPdoTooLong.
    if (subindex == 0) {
        if (value > kMaxMappedObjects) {
            return Abort::kValueTooHigh;
        }
        unsigned bits = 0;
        for (std::uint32_t k = 1; k <= value; ++k) {
            const std::uint32_t mapping = dictionary.Get(index, static_cast<std::uint8_t>(k));
            if (mapping == 0) {
                return Abort::kInvalidValue;
            }
            bits += mapping & 0xFF;
        }
        return bits > 64 ? Abort::kPdoTooLong : 0;
    }
    if (dictionary.Get(index, 0) != 0) {
        return Abort::kWrongState;  // entries change only while the count is 0
    }
    // Writing 0 empties a slot; any other value is checked by the dictionary for this direction.
    return value == 0 ? 0 : dictionary.CheckMapping(value, receiveMap);
}

// Accepts every write; a device can refuse values with its own codes.
std::uint32_t CanopenNode::CheckWrite(std::uint16_t, std::uint8_t, std::uint32_t) { return 0; }

// A new heartbeat period restarts the schedule from now; clearing the history count also zeroes
// its eight entries.
void CanopenNode::OnWritten(std::uint16_t index, std::uint8_t subindex, std::uint32_t value,
                            Clock::time_point now, std::vector<can_frame>&) {
    if (index == 0x1017 && subindex == 0) {
        nextHeartbeat = now + std::chrono::milliseconds(value);
    } else if (index == 0x1003 && subindex == 0) {
        for (int k = 1; k <= 8; ++k) {
            dictionary.Set(0x1003, static_cast<std::uint8_t>(k), 0);
        }
    }
}

void CanopenNode::OnSync(Clock::time_point, std::vector<can_frame>&) {}
void CanopenNode::OnTick(Clock::time_point, std::vector<can_frame>&) {}

// The frame is reported even outside operational, with accepted left false, so the caller sees
// every PDO that arrived.
void CanopenNode::HandleReceivePdo(int n, const can_frame& frame, Clock::time_point now,
                                   std::vector<can_frame>& out, HandleResult& result) {
    result.pdoWrite = true;
    result.pdo.node = nodeId;
    result.pdo.pdo = n + 1;
    result.pdo.data.assign(frame.data, frame.data + frame.can_dlc);
    if (nmtState != Nmt::kOperational) {
        return;
    }
    const int length = MappedBytes(static_cast<std::uint16_t>(kReceiveMapping + n));
    // A frame shorter than the mapping raises an emergency and is not applied.
    if (frame.can_dlc < length) {
        Emergency(0x8210, 0x11, {19, 0, 0, 0, 0}, out);
        return;
    }
    if (frame.can_dlc > length) {
        Emergency(0x8220, 0x11, {20, 0, 0, 0, 0}, out);  // the first bytes are still used
    }
    result.pdo.accepted = true;
    const std::uint32_t type = dictionary.Get(static_cast<std::uint16_t>(kReceiveCommunication + n), 2);
    // Types up to 240 are stored and applied at the next SYNC, a later frame replacing an earlier
    // pending one; higher types are applied at once.
    if (type <= 240) {
        receive[static_cast<std::size_t>(n)].pending = true;
        std::memcpy(receive[static_cast<std::size_t>(n)].data.data(), frame.data, 8);
    } else {
        ApplyReceivePdo(n, frame.data, now, out);
    }
}

// Each mapping entry holds the index in its top 16 bits, the subindex in the next 8 and the bit
// length in the low 8: 0x60400010 writes 2 bytes to 0x6040 subindex 0. An entry that would run
// past byte 8 ends the walk. OnWritten runs after each entry, so hooks see each value as it lands.
void CanopenNode::ApplyReceivePdo(int n, const std::uint8_t* data, Clock::time_point now,
                                  std::vector<can_frame>& out) {
    const auto map = static_cast<std::uint16_t>(kReceiveMapping + n);
    const std::uint32_t count = dictionary.Get(map, 0);
    int offset = 0;
    for (std::uint32_t k = 1; k <= count; ++k) {
        const std::uint32_t mapping = dictionary.Get(map, static_cast<std::uint8_t>(k));
        const auto index = static_cast<std::uint16_t>(mapping >> 16);
        const auto subindex = static_cast<std::uint8_t>(mapping >> 8);
        const int size = static_cast<int>((mapping & 0xFF) / 8);
        if (offset + size > 8) {
            break;
        }
        dictionary.Set(index, subindex, LittleEndian(data + offset, size));
        offset += size;
        OnWritten(index, subindex, dictionary.Get(index, subindex), now, out);
    }
}

// Packs mapped values with the same entry layout; the returned byte count becomes the frame's
// length.
int CanopenNode::PackTransmitPdo(int n, std::uint8_t* data) {
    const auto map = static_cast<std::uint16_t>(kTransmitMapping + n);
    const std::uint32_t count = dictionary.Get(map, 0);
    int offset = 0;
    for (std::uint32_t k = 1; k <= count; ++k) {
        const std::uint32_t mapping = dictionary.Get(map, static_cast<std::uint8_t>(k));
        const int size = static_cast<int>((mapping & 0xFF) / 8);
        if (offset + size > 8) {
            break;
        }
        PutLittleEndian(data + offset,
                        dictionary.Get(static_cast<std::uint16_t>(mapping >> 16),
                                       static_cast<std::uint8_t>(mapping >> 8)),
                        size);
        offset += size;
    }
    return offset;
}

// Keeps a copy of the data, its length and the send time, which change detection and the event
// timer compare against.
void CanopenNode::SendTransmitPdo(int n, Clock::time_point now, std::vector<can_frame>& out) {
    PdoRuntime& runtime = transmit[static_cast<std::size_t>(n)];
    std::uint8_t data[8] = {};
    const int length = PackTransmitPdo(n, data);
    const std::uint32_t cobId = dictionary.Get(static_cast<std::uint16_t>(kTransmitCommunication + n), 1);
    out.push_back(MakeFrame(static_cast<int>(cobId & CAN_SFF_MASK), data, length));
    runtime.sentOnce = true;
    std::memcpy(runtime.lastSent.data(), data, 8);
    runtime.lastSentLength = length;
    runtime.lastEvent = now;
}

// Pending receive PDOs are applied before OnSync and before the transmit PDOs are packed, so a
// synchronous answer already reflects data from the same SYNC.
void CanopenNode::HandleSync(Clock::time_point now, std::vector<can_frame>& out) {
    if (nmtState != Nmt::kOperational) {
        return;
    }
    for (int n = 0; n < kPdoCount; ++n) {
        PdoRuntime& runtime = receive[static_cast<std::size_t>(n)];
        if (runtime.pending) {
            runtime.pending = false;
            ApplyReceivePdo(n, runtime.data.data(), now, out);
        }
    }
    OnSync(now, out);
    RefreshFeedback();
    for (int n = 0; n < kPdoCount; ++n) {
        const auto comm = static_cast<std::uint16_t>(kTransmitCommunication + n);
        if (dictionary.Find(comm, 1) == nullptr || !IsValid(dictionary.Get(comm, 1))) {
            continue;
        }
        PdoRuntime& runtime = transmit[static_cast<std::size_t>(n)];
        const std::uint32_t type = dictionary.Get(comm, 2);
        // Type 0 sends only when the packed data differs from the last send; types 1 to 240 send
        // every type-th SYNC, so type 3 sends at the third, sixth and ninth SYNC after entering
        // operational.
        if (type == 0) {
            std::uint8_t data[8] = {};
            const int length = PackTransmitPdo(n, data);
            if (!runtime.sentOnce || length != runtime.lastSentLength ||
                std::memcmp(data, runtime.lastSent.data(), 8) != 0) {
                SendTransmitPdo(n, now, out);
            }
        } else if (type <= 240) {
            if (++runtime.syncCount >= static_cast<int>(type)) {
                runtime.syncCount = 0;
                SendTransmitPdo(n, now, out);
            }
        }
    }
}

// Called repeatedly; handles heartbeat, device ticks, event-driven transmit PDOs and frames whose
// delay has ended.
void CanopenNode::Tick(Clock::time_point now, std::vector<can_frame>& out) {
    // A zero silentUntil keeps the node silent until SetSilent(false) is called.
    if (silent && silentUntil != Clock::time_point{} && now >= silentUntil) {
        SetSilent(false);
    }
    const std::size_t before = out.size();
    const std::uint32_t period = dictionary.Get(0x1017, 0);
    if (period > 0 && now >= nextHeartbeat) {
        // The heartbeat's one data byte is the current NMT state.
        out.push_back(MakeFrame(kHeartbeatBase + nodeId, &nmtState, 1));
        nextHeartbeat = now + std::chrono::milliseconds(period);
    }
    OnTick(now, out);
    if (nmtState == Nmt::kOperational) {
        RefreshFeedback();
        for (int n = 0; n < kPdoCount; ++n) {
            const auto comm = static_cast<std::uint16_t>(kTransmitCommunication + n);
            // Only types 254 and above are sent from here; lower types belong to HandleSync.
            if (dictionary.Find(comm, 1) == nullptr || !IsValid(dictionary.Get(comm, 1)) ||
                dictionary.Get(comm, 2) < 254) {
                continue;
            }
            PdoRuntime& runtime = transmit[static_cast<std::size_t>(n)];
            std::uint8_t data[8] = {};
            const int length = PackTransmitPdo(n, data);
            const std::uint32_t timer = dictionary.Get(comm, 5);
            const bool changed = !runtime.sentOnce || length != runtime.lastSentLength ||
                                 std::memcmp(data, runtime.lastSent.data(), 8) != 0;
            // An event timer of 0 sends only on change; otherwise unchanged data is resent once
            // timer milliseconds have passed since the last send.
            const bool timerDue = timer > 0 && now - runtime.lastEvent >= std::chrono::milliseconds(timer);
            if (changed || timerDue) {
                SendTransmitPdo(n, now, out);
            }
        }
    }
    // Withhold runs before TakeDue, so frames released now are not held a second time.
    Withhold(out, before, now);
    delayedFrames.TakeDue(now, out);
}

// Shifts the error history down one slot, losing entry 8, and puts the newest entry in slot 1:
// code 0x8210, register 0x11 and first manufacturer byte 19 give 0x13118210.
void CanopenNode::Emergency(std::uint16_t code, std::uint8_t errorRegister,
                            const std::array<std::uint8_t, 5>& manufacturer,
                            std::vector<can_frame>& out) {
    dictionary.Set(0x1001, 0, errorRegister);
    for (int k = 8; k > 1; --k) {
        dictionary.Set(0x1003, static_cast<std::uint8_t>(k),
                       dictionary.Get(0x1003, static_cast<std::uint8_t>(k - 1)));
    }
    dictionary.Set(0x1003, 1,
                   code | (std::uint32_t(errorRegister) << 16) | (std::uint32_t(manufacturer[0]) << 24));
    // The count rises by one per emergency but never past 8.
    dictionary.Set(0x1003, 0, std::min<std::uint32_t>(dictionary.Get(0x1003, 0) + 1, 8));
    // A stopped node still records the error but sends no frame.
    if (nmtState == Nmt::kPreOperational || nmtState == Nmt::kOperational) {
        const std::uint8_t data[8] = {static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(code >> 8),
                                      errorRegister, manufacturer[0], manufacturer[1],
                                      manufacturer[2], manufacturer[3], manufacturer[4]};
        out.push_back(MakeFrame(static_cast<int>(dictionary.Get(0x1014, 0) & CAN_SFF_MASK), data, 8));
    }
}

// Does nothing while the error register is 0, so repeated calls send the all-zero emergency frame
// only once.
void CanopenNode::ClearErrors(std::vector<can_frame>& out) {
    if (dictionary.Get(0x1001, 0) == 0) {
        return;
    }
    dictionary.Set(0x1001, 0, 0);
    if (nmtState == Nmt::kPreOperational || nmtState == Nmt::kOperational) {
        const std::uint8_t data[8] = {};
        out.push_back(MakeFrame(static_cast<int>(dictionary.Get(0x1014, 0) & CAN_SFF_MASK), data, 8));
    }
}

}  // namespace CanopenSim
