#pragma once

// Following-error supervision: what each joint was sent and where it then reports itself.
// An answer is held against the set-point its joint had been sent by the time the answer
// came (the newest one sent before it), so neither a drive's answer one cycle behind nor a
// read of the bus a little late counts as lag. A joint whose answers stand further than its
// window from their set-points, for kTripUs and at least kTripAnswers answers in a row, is
// in following error; one answer back within the window starts the count again.
//
// Loop thread only (the protocols' SetJoints): fixed arrays, no allocation.

#include <cstdint>

namespace Hardware {

class FollowingErrorWatch {
public:
    static constexpr int kRecords = 16;
    // Set-points remembered per joint: answers later than this many cycles are held against
    // the oldest (still a bound on what a late read can make of them).
    static constexpr int kHistory = 8;
    // How long, and over how many answers, a joint must stand outside its window.
    static constexpr std::int64_t kTripUs = 100000;
    static constexpr int kTripAnswers = 3;

    // The record is no longer watched: its set-points and count are forgotten (not enabled,
    // referencing, a reset, its error latched).
    void Restart(int record);
    // The set-point the record was sent at sentUs; NaN: the one before it again (a cycle that
    // holds the set-point).
    void Sent(int record, float setPoint, std::int64_t sentUs);
    // One position answer of the record that came at answerUs. An answer already judged, or
    // one before any set-point, changes nothing. True when it puts the record in following
    // error now; *commanded then holds the set-point the answer was held against.
    bool Answer(int record, float measured, std::int64_t answerUs, float window, float* commanded);
    // True once an answer of the record was judged since its last Restart.
    bool Watched(int record) const;

private:
    struct Record {
        float setPoints[kHistory] = {};
        std::int64_t sentUs[kHistory] = {};
        int count = 0;  // set-points held (at most kHistory)
        int newest = 0;
        std::int64_t lastAnswerUs = 0;
        std::int64_t outsideSinceUs = 0;  // the first answer of the run outside the window
        int outsideAnswers = 0;
        bool judged = false;
    };
    // The set-point the record had been sent when the answer came.
    float SetPointAt(const Record& r, std::int64_t answerUs) const;

    Record records[kRecords];
};

}  // namespace Hardware
