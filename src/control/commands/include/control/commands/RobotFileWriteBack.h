#pragma once

// The robot file's write-back bookkeeping: the file written, one writer at a time, and a
// change whose write failed, kept pending until a later write lands. Times are time()
// seconds; the main loop's check writes a pending change once it is due.

#include "core/FailureEpisode.h"

#include <cstdint>
#include <mutex>
#include <string>

class RobotFileWriteBack {
public:
    // A pending change is due this long after its first request, or once no request came
    // for kQuietS.
    static constexpr int kLimitS = 15;
    static constexpr int kQuietS = 3;

    // The robot file read at start-up ("" before); set before any write.
    const std::string& Path() const { return path; }
    void SetPath(const std::string& file) { path = file; }

    // One writer of the file at a time; the calls below are made under it.
    std::mutex& WriterMutex() { return mutex; }
    // A write failed at now: the change stays pending. True for the first failure of a run.
    bool Failed(std::int64_t now) {
        if (first == 0) first = now;
        last = now;
        return failures.Failed();
    }
    // A write landed: nothing is pending. The number of failed writes before it.
    std::uint64_t Landed() {
        first = 0;
        last = 0;
        return failures.Ended();
    }
    // Takes the pending change for a write (nothing is pending after); false when none was.
    bool TakePending() {
        const bool pending = first != 0;
        first = 0;
        last = 0;
        return pending;
    }
    // Pending and past its delays at now.
    bool Due(std::int64_t now) const { return first != 0 && (now - first > kLimitS || now - last > kQuietS); }
    // The first and last request of the pending change (0: none pending).
    std::int64_t FirstRequest() const { return first; }
    void SetPending(std::int64_t firstRequest, std::int64_t lastRequest) {
        first = firstRequest;
        last = lastRequest;
    }

private:
    std::string path;
    std::mutex mutex;
    std::int64_t first = 0;
    std::int64_t last = 0;
    FailureEpisode failures;
};
