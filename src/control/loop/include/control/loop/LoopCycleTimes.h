#pragma once

// When the loop's cycles start, begin their work and end, on the loop's own clock (loop
// thread only). The end of a cycle is when its set-points went out, stamped where they
// leave, not at the end of the cycle's work: a stall after the send (the rest of the cycle, a
// host that keeps the thread off its processor there) is the drives' standing time too.
// The send has two stamps: a stall is judged from its start (the first drive that got its
// set-point stood from there), and the next deadline keeps its distance from its end, after
// the last frame left (a stall inside the send would otherwise let the next cycle's frames
// follow the last ones of this cycle at once).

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

    // The cycle's set-points begin to leave at now (its first frame).
    void SendBegins(std::uint64_t now) { sendStartUs = now; }
    // The cycle's last set-point frame left at now.
    void SetPointsSent(std::uint64_t now) { sentUs = now; }
    // The cycle's work ended at now: its end is the send above when there was one, else now
    // (a cycle that sends nothing); 0 forgets it (no set-points while idle).
    void Ended(std::uint64_t now) {
        const bool sent = now != 0 && sentUs != 0;
        cycleEndUs = sent ? sentUs : now;
        standingSinceUs = sent && sendStartUs != 0 ? sendStartUs : cycleEndUs;
        sentUs = 0;
        sendStartUs = 0;
    }
    // When the last cycle's last set-point frame left: the next deadline keeps its distance.
    std::uint64_t LastEnd() const { return cycleEndUs; }
    // When the last cycle's set-points began to leave: the drives stand from there.
    std::uint64_t StandingSince() const { return standingSinceUs; }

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
    std::uint64_t sendStartUs = 0;
    std::uint64_t standingSinceUs = 0;
    bool mode2Waited = false;
};
