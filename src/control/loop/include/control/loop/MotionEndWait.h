#pragma once

// The end of a program's or move's motion waits until every joint stands in position; past
// kEndWaitUs of asking the joint found out of position is overdue, once per wait. The wait
// counts from the first cycle that asked; a gap in the asking (a pause, a stall) starts it
// again (loop thread only).

#include <cstdint>

class MotionEndWait {
public:
    static constexpr std::uint64_t kEndWaitUs = 3000000;

    // Every joint is in position: the next wait starts afresh.
    void Reached() { sinceUs = 0; }
    // The joint (record) is out of position at now, asked in cycles of periodUs.
    void NotYet(int record, std::uint64_t now, std::uint64_t periodUs);
    // The record of a joint whose wait ran out, once; -1 for none.
    int TakeOverdue() {
        const int record = overdueRecord;
        overdueRecord = -1;
        return record;
    }

private:
    std::uint64_t sinceUs = 0;
    std::uint64_t lastAskUs = 0;
    bool reported = false;
    int overdueRecord = -1;
};
