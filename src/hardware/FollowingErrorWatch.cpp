/*
 * Keeps a short ring of recent set-points and their send times for each record, and judges each
 * drive answer against the set-point in force when the answer came. Sent fills the ring. Answer
 * picks the set-point through SetPointAt and counts consecutive answers outside the window.
 * Restart empties a record.
 */
#include "hardware/FollowingErrorWatch.h"

#include <cmath>

namespace Hardware {

void FollowingErrorWatch::Restart(int record) {
    if (record < 0 || record >= kRecords) return;
    records[record] = Record();
}

void FollowingErrorWatch::Sent(int record, float setPoint, std::int64_t sentUs) {
    if (record < 0 || record >= kRecords) return;
    Record& r = records[record];
    if (std::isnan(setPoint)) {
        if (r.count == 0) return;  // nothing sent yet that it could hold
        setPoint = r.setPoints[r.newest];
    }
    // The first set-point goes to slot 0; once kHistory are held, each later one overwrites the
    // oldest.
    r.newest = r.count == 0 ? 0 : (r.newest + 1) % kHistory;
    r.setPoints[r.newest] = setPoint;
    r.sentUs[r.newest] = sentUs;
    if (r.count < kHistory) ++r.count;
}

float FollowingErrorWatch::SetPointAt(const Record& r, std::int64_t answerUs) const {
    // From the newest back: the first one sent before the answer came; the oldest held when
    // the answer came before all of them.
    int k = r.newest;
    for (int n = 0; n < r.count; ++n) {
        if (r.sentUs[k] < answerUs) return r.setPoints[k];
        if (n + 1 < r.count) k = (k + kHistory - 1) % kHistory;
    }
    return r.setPoints[k];
}

bool FollowingErrorWatch::Answer(int record, float measured, std::int64_t answerUs, float window, float* commanded) {
    if (record < 0 || record >= kRecords) return false;
    Record& r = records[record];
    if (r.count == 0 || answerUs <= r.lastAnswerUs) return false;
    r.lastAnswerUs = answerUs;
    r.judged = true;
    const float setPoint = SetPointAt(r, answerUs);
    // A NaN measurement fails this test, so it resets the count just like an answer inside the
    // window.
    if (!(std::fabs(measured - setPoint) > window)) {
        r.outsideAnswers = 0;
        r.outsideSinceUs = 0;
        return false;
    }
    if (r.outsideAnswers++ == 0) r.outsideSinceUs = answerUs;
    // Trips only when both the answer count and the time since the first outside answer reach
    // their limits.
    if (r.outsideAnswers < kTripAnswers || answerUs - r.outsideSinceUs < kTripUs) return false;
    if (commanded != nullptr) *commanded = setPoint;
    return true;
}

bool FollowingErrorWatch::Watched(int record) const {
    return record >= 0 && record < kRecords && records[record].judged;
}

}  // namespace Hardware
