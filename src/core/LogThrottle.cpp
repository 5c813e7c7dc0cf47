/*
 * Rate-limits log lines per key and in total over a time window. Admit decides for each line and
 * counts refused lines in a fixed table of key slots. Each key's window, and the total window,
 * starts at the first line after the previous window ran out. Held-back counts are gathered under
 * the mutex when a window rolls or a slot goes to a new key, and Report logs them after the lock
 * is released. Flush reports idle keys the same way, and the pending flag lets it return without
 * locking.
 */
#include "core/LogThrottle.h"

#include "core/LogSingleton.h"

// Limits below 1 are raised to 1, so every key gets at least one line per window; for example,
// maxPerKeyIn 0 behaves as 1.
LogThrottle::LogThrottle(const char* kindIn, int maxPerKeyIn, int maxTotalIn, Clock::duration windowIn, Keys keysIn)
    : kind(kindIn),
      maxPerKey(maxPerKeyIn < 1 ? 1 : maxPerKeyIn),
      maxTotal(maxTotalIn < 1 ? 1 : maxTotalIn),
      window(windowIn),
      keys(keysIn) {}

void LogThrottle::Roll(KeySlot& slot, Clock::time_point now, Reports& reports) const {
    // Windows are not on a fixed grid. With a 10 s window started at t=0, a line at t=12 reports
    // the held count and starts a new window at 12.
    if (now - slot.windowStart < window) return;
    reports.Add(slot.suppressed, true, slot.key);
    slot.windowStart = now;
    slot.lines = 0;
    slot.suppressed = 0;
}

LogThrottle::KeySlot& LogThrottle::SlotFor(std::uint64_t key, Clock::time_point now, Reports& reports) {
    KeySlot* oldest = &slots[0];
    for (KeySlot& slot : slots) {
        if (slot.used && slot.key == key) return slot;
    }
    // A free slot is taken first. Otherwise the slot with the earliest lastSeen is reused, and on
    // a tie the earlier slot in the table wins.
    for (KeySlot& slot : slots) {
        if (!slot.used) {
            oldest = &slot;
            break;
        }
        if (slot.lastSeen < oldest->lastSeen) oldest = &slot;
    }
    // A key pushed out reports what it held back; it starts afresh when it comes back.
    PushedOut(oldest->suppressed, oldest->key, now, reports);
    *oldest = KeySlot{};
    oldest->used = true;
    oldest->key = key;
    oldest->windowStart = now;
    return *oldest;
}

void LogThrottle::PushedOut(std::uint64_t count, std::uint64_t key, Clock::time_point now, Reports& reports) {
    if (count == 0) return;
    // Counts from pushed-out keys are merged into at most one report per window. The first report
    // names its key only when nothing else was held. For example, 3 evicted lines report 3 for
    // that key, and a second eviction 2 s later with a 10 s window is only held.
    if (pushedOutWindowOpen && now - pushedOutWindowStart < window) {
        pushedOutHeld += count;
        return;
    }
    reports.Add(pushedOutHeld + count, pushedOutHeld == 0, key);
    pushedOutHeld = 0;
    pushedOutWindowOpen = true;
    pushedOutWindowStart = now;
}

void LogThrottle::RollPushedOut(Clock::time_point now, Reports& reports) {
    if (pushedOutHeld == 0 || now - pushedOutWindowStart < window) return;
    reports.Add(pushedOutHeld);
    pushedOutHeld = 0;
    pushedOutWindowStart = now;
}

void LogThrottle::UpdatePending() {
    bool any = pushedOutHeld > 0;
    for (const KeySlot& slot : slots) any = any || slot.suppressed > 0;
    pending.store(any, std::memory_order_relaxed);
}

bool LogThrottle::Admit(std::uint64_t key, Clock::time_point now) {
    Reports reports;
    bool admit = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        RollPushedOut(now, reports);
        KeySlot& slot = SlotFor(key, now, reports);
        Roll(slot, now, reports);
        slot.lastSeen = now;
        if (!totalWindowOpen || now - totalWindowStart >= window) {
            totalWindowOpen = true;
            totalWindowStart = now;
            totalLines = 0;
        }
        // A line is admitted only while both the key's limit and the total limit have room. A
        // refused line is counted in the slot and in suppressedTotal.
        if (slot.lines < maxPerKey && totalLines < maxTotal) {
            ++slot.lines;
            ++totalLines;
            admit = true;
        } else {
            ++slot.suppressed;
            suppressedTotal.fetch_add(1, std::memory_order_relaxed);
        }
        UpdatePending();
    }
    // Logged outside the lock, before the admitted line: the counts belong to earlier lines.
    Report(reports);
    return admit;
}

void LogThrottle::Flush(Clock::time_point now) {
    if (!pending.load(std::memory_order_relaxed)) return;
    Reports reports;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (KeySlot& slot : slots) {
            if (slot.used && slot.suppressed > 0) Roll(slot, now, reports);
        }
        RollPushedOut(now, reports);
        UpdatePending();
    }
    Report(reports);
}

void LogThrottle::Report(const Reports& reports) const {
    for (int i = 0; i < reports.size; ++i) {
        const auto at = static_cast<size_t>(i);
        const auto count = static_cast<unsigned long long>(reports.counts[at]);
        if (keys == Keys::Numbers) {
            LogSingleton::instance()->addFormat("%s: %llu similar lines suppressed", kind, count);
        } else if (reports.single[at]) {
            LogSingleton::instance()->addFormat("%s: %llu similar lines suppressed (\"%s\")", kind, count,
                                                reinterpret_cast<const char*>(static_cast<std::uintptr_t>(reports.keys[at])));
        } else {
            LogSingleton::instance()->addFormat("%s: %llu similar lines suppressed (of several kinds)", kind, count);
        }
    }
}
