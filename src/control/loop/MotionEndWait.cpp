// The end of a motion waiting for its joints.
#include "control/loop/MotionEndWait.h"

void MotionEndWait::NotYet(int record, std::uint64_t now, std::uint64_t periodUs) {
    if (sinceUs == 0 || now - lastAskUs > 5 * periodUs + 100000ULL) {
        sinceUs = now;
        reported = false;
    }
    lastAskUs = now;
    if (!reported && now - sinceUs > kEndWaitUs) {
        reported = true;
        overdueRecord = record;
    }
}
