#pragma once

// The controller's door to the CAN bus "can0": one socket, one reader thread, a table of
// the last frame per 11-bit identifier for polling, two receive callbacks (the CAN
// bridge's first, then the protocol's unless the bridge consumed the frame), single-frame
// writes and an optional dump ring of recent traffic in both directions.
//
// The socket is the kernel's SocketCAN, or the virtual CAN bus hub when the environment
// variable BELVANTO_CAN_HUB names the hub's socket (see platform/CanSocket.h).

#include "core/LogThrottle.h"
#include "core/PriorityInheritanceMutex.h"
#include "core/SingleWriterValue.h"
#include "platform/CanSocket.h"

#include <linux/can.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

// Receive function: identifier word as received (flags included), data length (9..15 for
// a frame whose length code says more than 8 bytes), the frame's 8 data bytes (zero beyond
// the length), always 0, monotonic time the frame arrived at the socket. Returns 1 when it
// has consumed the frame.
typedef int (*CANReceiveFunction)(int id, int dlc, const unsigned char* data, long,
                                  timespec time);

// One slot of the last-message table, as a reader gets it: all fields from one frame.
struct CANMessageEntry {
    std::int32_t id = 0;
    std::int32_t dlc = 0;  // 0 also for the placeholder of an id nothing came on yet
    unsigned char data[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    // When the frame arrived at the socket (monotonic): its receive stamp, not when the
    // reader thread got to it.
    timespec time{};
    // Frames stored on this id so far (it wraps): tells how many came between two reads of
    // the slot, however few of them a reader saw.
    std::uint32_t count = 0;
};

// One slot of the dump ring.
struct CanDumpEntry {
    can_frame frame{};
    timespec time{};
    bool incoming = false;
    std::int32_t error = 0;  // errno of a failed read or write, 0 on success
};

class CANInterfaceSocketCAN {
public:
    static constexpr int kMessageTableSize = 2048;
    static constexpr const char* kInterfaceName = "can0";

    CANInterfaceSocketCAN();
    // Stops and joins the reader and closes the socket.
    virtual ~CANInterfaceSocketCAN();
    CANInterfaceSocketCAN(const CANInterfaceSocketCAN&) = delete;
    CANInterfaceSocketCAN& operator=(const CANInterfaceSocketCAN&) = delete;

    // Joins a reader left from an earlier connection (stopping it first), then opens and
    // binds a fresh socket, starts the reader and sends the greeting frame
    // (0x10, "BC" and six zero bytes). Failures are logged, never thrown. Returns
    // IsConnected().
    bool Connect();
    // Stops the reader and shuts the socket down without waiting for either: the reader ends
    // within a moment on a thread of its own and is joined, and the socket closed, by the
    // next Connect or the destructor (never on the robot loop, which disconnects a silent
    // bus in its cycle). Returns false.
    bool Disconnect();
    bool IsConnected() const { return connected.load(); }

    // Sends one frame while connected. A DLC outside 0..8, or an identifier outside
    // 0..0x7FF, is logged and not sent; an extended frame is asked for with CAN_EFF_FLAG
    // in id and then allows identifiers up to 0x1FFFFFFF. Never waits for the bus: a
    // full transmit queue refuses the frame (ENOBUFS) on either backend. Failed writes are
    // logged with throttling and dumped, never reported to the caller.
    void WriteMessage(int id, int dlc, const unsigned char* data);

    // Last frame of identifier id (0..2047): *dlc and 8 bytes into data; the result is
    // its age in 0.1 ms (saturated at INT32_MAX). Not connected: returns 0 and leaves the
    // outputs alone. Throws std::invalid_argument("invalid message id!") for a bad id.
    std::int32_t GetLastMessage(int id, int* dlc, unsigned char* data,
                                long* extra = nullptr) const;
    // The whole slot of identifier id, connected or not; same exception as above.
    CANMessageEntry GetLastMessageEntry(int id) const;
    // Every frame that arrived before this time (monotonic ns) is in the table: the time the
    // reader last found the socket empty, or now while it waits on an empty socket. Frames
    // of one batch are stored one by one; a reader of the table that stops at this time
    // never sees half a batch as "the rest came later". 0 before the reader first ran.
    std::int64_t ReadThroughNs() const;

    // Dump capacity; 0 turns the dump off. Setting the current size keeps the entries.
    void SetCanDumpSize(unsigned n);
    unsigned GetCanDumpSize() const;
    // An entry of a frame sent never waits for the dump's lock: held by another thread at
    // that moment, the entry is left out and counted (WriteCanDump tells the count).
    // Received frames wait for it; every holder keeps it for one entry or a swap.
    void AddCanDumpEntry(const can_frame& frame, bool incoming, int error);
    void AddCanDumpEntry(const CanDumpEntry& entry);
    // Logs the entries since the last dump, oldest first, and empties the dump: the ring is
    // handed over whole for a fresh one made beforehand, so the senders never wait for the
    // copy. Then "CAN dump: N frames sent while the dump was busy are not in it" when some
    // were left out. On a thread
    // whose log lines are handed on (the robot loop, which must not allocate nor flood its
    // outbox) it only asks for the dump: WritePendingCanDump writes it on another thread.
    void WriteCanDump();
    // Writes a dump asked for on such a thread; nothing when none was.
    void WritePendingCanDump();

    // Holds the dump's lock as a hand-over does, for a test of a sender meanwhile.
    std::unique_lock<PriorityInheritanceMutex> HoldCanDumpForTest();

    // The reader thread's SCHED_FIFO priority (0: normal scheduling), from its next start
    // and at once for a reader that runs. A refusal is logged once per priority asked for.
    void SetReaderPriority(int priority);
    int GetReaderPriority() const { return readerPriority.load(); }

    // Body of the reader thread; it ends only on Disconnect (or Connect, or the destructor). A malformed record (length
    // byte above 8, wrong size) is logged with throttling, dumped and skipped; only a
    // failing socket makes it back off (10 ms doubling to 1 s).
    void ThreadReadLoop();

    // Installing a callback is a plain store; the reader picks it up with the next frame.
    std::atomic<CANReceiveFunction> protocolCallback{nullptr};
    std::atomic<CANReceiveFunction> bridgeCallback{nullptr};

private:
    void StoreMessage(int id, int dlc, const unsigned char* data, const timespec& time);
    CANMessageEntry LoadMessage(int id) const;
    // Into the ring; canDumpMutex held.
    void StoreCanDumpEntry(const CanDumpEntry& entry);
    void StopReader();
    // Table, dump and callbacks for one received frame.
    void Dispatch(const can_frame& frame, const timespec& arrival);
    // A record that is no classic frame: logged (throttled), dumped and skipped.
    void HandleMalformedRecord(const can_frame& frame, std::size_t size);
    // A failing socket: logged with throttling, dumped, then the reader backs off.
    void HandleReadFailure(int error);

    std::atomic<bool> stopReadLoop{false};
    std::atomic<bool> linkShutDown{false};  // Disconnect shut the socket down (logged once)
    // See ReadThroughNs: the reader's last look at an empty socket, and whether it waits on
    // it now.
    std::atomic<std::int64_t> readThroughNs{0};
    std::atomic<bool> readerWaiting{false};
    std::atomic<bool> connected{false};
    // The reader thread writes each slot, the loop and the commands read it: two copies per
    // slot, so a reader above the reader thread's priority never waits for it.
    SingleWriterValue<CANMessageEntry> lastMessages[kMessageTableSize];
    Platform::CanSocket canSocket;  // backend chosen from the environment at each Connect
    std::atomic<int> lastWriteErrno{0};
    std::atomic<int> writeErrorRepeat{0};
    // Throttle of the log of refused frames: the last refused identifier and length (0,
    // a valid frame, when none) and how often it came in a row.
    std::atomic<std::uint64_t> lastRefusedWrite{0};
    std::atomic<int> refusedWriteRepeat{0};
    std::vector<CanDumpEntry> canDump;
    std::uint32_t canDumpWriteIndex = 0;
    std::uint32_t canDumpCount = 0;
    // Held for one entry or a swap only. Tried by the senders (the robot loop for each frame
    // it sends), taken by the reader and by the hand-over of the dump and of its size.
    mutable PriorityInheritanceMutex canDumpMutex;
    std::mutex canDumpHandOverMutex;  // WriteCanDump and SetCanDumpSize, one at a time
    std::atomic<unsigned> canDumpMissed{0};  // sent frames left out of the dump
    std::atomic<unsigned> canDumpCapacity{0};  // lets the reader skip the lock when off
    std::atomic<bool> canDumpPending{false};   // asked for on the robot loop's thread

    std::thread readerThread;
    std::atomic<int> readerPriority{0};
    std::atomic<int> readerTid{0};  // the running reader's kernel thread id, 0 for none
    std::atomic<int> readerPriorityReported{0};  // the priority whose outcome was logged
    // Applies readerPriority to thread tid; logs the outcome once per priority.
    void ApplyReaderPriority(int tid);
    // Reader thread only: throttling and back-off of failed reads.
    int lastReadErrno = 0;
    int readErrorRepeat = 0;
    int readBackoffMs = 0;
    LogThrottle malformedLog{"SocketCAN ReadLoop: malformed records"};
    LogThrottle callbackErrorLog{"SocketCAN ReadLoop: receive callback failures"};
};

// Thread entry: runs ThreadReadLoop of the CANInterfaceSocketCAN it is given.
void* threadReadLoop(void* object);
// Sleeps ms milliseconds.
void wait2(int ms);
