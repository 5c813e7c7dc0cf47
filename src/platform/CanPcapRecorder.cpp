/*
 * Records CAN frames into a pcap file in the background. Open writes the file header and starts a
 * writer thread. Add stamps each frame and queues it under the mutex. The writer drains that queue
 * in batches and flushes once per batch. The stopping flag, set by Close or by a failed thread
 * start, makes Add drop frames and lets the writer end after its last batch. Close joins the
 * writer before closing the file.
 */
#include "platform/CanPcapRecorder.h"

#include "platform/ThreadName.h"


#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <system_error>

namespace Platform {

namespace {

constexpr auto kFlushInterval = std::chrono::milliseconds(100);
// Every frame is stored as 16 bytes, which is both the captured and the original length of each
// record.
constexpr std::size_t kRecordSize = 16;

// The magic is written in host byte order, so a reader can tell the file's byte order from it. The
// static_assert holds the header at the 24 bytes a reader expects.
void WritePcapHeader(std::FILE* file) {
    struct {
        std::uint32_t magic;
        std::uint16_t versionMajor;
        std::uint16_t versionMinor;
        std::int32_t thisZone;
        std::uint32_t sigFigs;
        std::uint32_t snapLen;
        std::uint32_t linkType;
    } header{0xa1b2c3d4u, 2, 4, 0, 0, 65535, kPcapLinkTypeCanSocketCan};
    static_assert(sizeof(header) == 24, "pcap file header is 24 bytes");
    std::fwrite(&header, sizeof(header), 1, file);
}

}  // namespace

CanPcapRecorder::~CanPcapRecorder() { Close(); }

int CanPcapRecorder::Open(const std::string& path) {
    if (IsOpen()) {
        return EBUSY;
    }
    std::FILE* opened = std::fopen(path.c_str(), "wb");
    if (opened == nullptr) {
        return errno;
    }
    WritePcapHeader(opened);
    // The header is flushed before the writer starts, so the file is a valid capture even if no
    // frame ever follows.
    std::fflush(opened);
    file = opened;
    dropped.store(0);
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = false;
        pending.clear();
        pending.reserve(4096);
    }
    try {
        writer = std::thread(&CanPcapRecorder::Run, this);
    } catch (const std::system_error& e) {
        {
            // A failed start leaves stopping set, so later Add calls drop their frames. The writer
            // stays unjoinable, so Close does nothing.
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        std::fclose(file);
        file = nullptr;
        return e.code().value();
    }
    return 0;
}

void CanPcapRecorder::Add(const unsigned char* record) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    Add(record, now);
}

void CanPcapRecorder::Add(const unsigned char* record, const timespec& stamp) {
    // Nanoseconds are truncated to microseconds: 123456789 ns becomes 123456 us. Seconds are cut
    // to 32 bits.
    Entry entry{static_cast<std::uint32_t>(stamp.tv_sec), static_cast<std::uint32_t>(stamp.tv_nsec / 1000), {}};
    std::memcpy(entry.frame, record, kRecordSize);
    // This link type carries the identifier word in network byte order; the rest of the
    // record is the same as struct can_frame.
    std::uint32_t id;
    std::memcpy(&id, entry.frame, sizeof(id));
    id = htonl(id);
    std::memcpy(entry.frame, &id, sizeof(id));

    std::lock_guard<std::mutex> lock(mutex);
    if (stopping) {
        return;  // closed
    }
    if (pending.size() >= kMaxBacklog) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Only the first entry into an empty queue wakes the writer. Later entries join the batch it
    // is already gathering.
    const bool first = pending.empty();
    pending.push_back(entry);
    if (first) {
        wake.notify_one();  // once per batch
    }
}

void CanPcapRecorder::Close() {
    // The writer is unjoinable after a failed Open or an earlier Close, so a repeated Close, the
    // destructor's included, returns here.
    if (!writer.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_one();
    writer.join();
    std::fclose(file);
    file = nullptr;
}

void CanPcapRecorder::Run() {
    NameThisThread("CanPcapWriter");
    std::vector<Entry> batch;
    batch.reserve(4096);
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
        wake.wait(lock, [&] { return stopping || !pending.empty(); });
        // Gather a batch for up to one flush interval: one write per batch, not per frame.
        wake.wait_for(lock, kFlushInterval, [&] { return stopping; });
        batch.swap(pending);
        // Once stopping is seen, Add queues nothing more, so the loop ends after writing what is
        // left.
        const bool last = stopping;
        lock.unlock();
        WriteEntries(batch);
        batch.clear();
        lock.lock();
        if (last && pending.empty()) {
            return;
        }
    }
}

void CanPcapRecorder::WriteEntries(const std::vector<Entry>& entries) {
    for (const Entry& e : entries) {
        struct {
            std::uint32_t seconds;
            std::uint32_t microseconds;
            std::uint32_t capturedLength;
            std::uint32_t originalLength;
        } header{e.seconds, e.microseconds, static_cast<std::uint32_t>(kRecordSize),
                 static_cast<std::uint32_t>(kRecordSize)};
        std::fwrite(&header, sizeof(header), 1, file);
        std::fwrite(e.frame, sizeof(e.frame), 1, file);
    }
    std::fflush(file);
}

}  // namespace Platform
