#pragma once

// When the loop's cycles start, begin their work and end, on the loop's own clock (loop
// thread only). The end of a cycle is when its set-points went out: the next deadline keeps
// its distance from it, and a stall is judged from it. A stall after the send (the rest of
// the cycle, a host that keeps the thread off its processor there) is the drives' standing
// time too, so the send is stamped where it happens, not at the end of the cycle's work.

#include <cstdint>

class LoopCycleTimes {
public:
    // The loop's first cycle (or one after a restart) stamps its start first.
    bool IsStamped() const { return stamped; }
    void Unstamp() { stamped = false; }
    void Stamp(std::uint64_t now) {
        cycleStartUs = now;
        workStartUs = now;
        stamped = true;
    }
    // A wait for the deadline arrived at now: the cycle and its work start there.
    void Arrived(std::uint64_t now) {
        cycleStartUs = now;
        workStartUs = now;
    }
    std::uint64_t CycleStart() const { return cycleStartUs; }
    std::uint64_t WorkStart() const { return workStartUs; }

    // The cycle's set-points leave at now.
    void SetPointsSent(std::uint64_t now) { sentUs = now; }
    // The cycle's work ended at now: its end is the send above when there was one, else now;
    // 0 forgets it (no set-points while idle).
    void Ended(std::uint64_t now) {
        cycleEndUs = (now != 0 && sentUs != 0) ? sentUs : now;
        sentUs = 0;
    }
    std::uint64_t LastEnd() const { return cycleEndUs; }

    // Timing mode 2 waits once per full cycle, wherever the cycle's work lets it.
    void BeginFullCycle() { mode2Waited = false; }
    void MarkMode2Waited() { mode2Waited = true; }
    bool Mode2Waited() const { return mode2Waited; }

private:
    bool stamped = false;
    std::uint64_t cycleStartUs = 0;
    std::uint64_t workStartUs = 0;
    std::uint64_t cycleEndUs = 0;
    std::uint64_t sentUs = 0;
    bool mode2Waited = false;
};
