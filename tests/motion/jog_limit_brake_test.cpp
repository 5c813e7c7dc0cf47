// The braking speed of a jog ahead of a limit, followed cycle by cycle as the robot loop
// does: from any cruise speed it never brakes harder than its deceleration (unless it
// started too close to stop), and its last step ends on the limit, never past it.

#include "motion/JogLimitBrake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

struct Case {
    const char* name;
    double distance;  // to the limit when the cruise begins
    double cruise;    // per s
    double dec;       // per s²
    double dt;        // s
};

TEST(JogLimitBrake, FollowedEachCycleBrakesAtItsDecelerationAndEndsOnTheLimit) {
    const Case cases[] = {
        {"demo joint jog, 10 ms", 70.0, 40.0, 360.0, 0.010},
        {"distance not a whole number of steps", 3.123, 40.0, 360.0, 0.010},
        {"slow jog, far", 50.0, 4.0, 360.0, 0.010},
        {"Cartesian, 1 ms", 120.0, 100.0, 1500.0, 0.001},
        {"gentle deceleration, 20 ms", 30.0, 20.0, 45.0, 0.020},
        {"from rest right at the limit", 0.0, 40.0, 360.0, 0.010},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double position = 0.0;
        double speed = 0.0;
        double hardest = 0.0;
        for (int i = 0; i < 100000; ++i) {
            const double next = std::min(c.cruise, JogLimitBrake::MaxSpeed(c.distance - position, c.dec, c.dt));
            hardest = std::max(hardest, (speed - next) / c.dt);
            speed = next;
            position += speed * c.dt;
            ASSERT_LE(position, c.distance + 1e-9) << "past the limit at cycle " << i;
        }
        EXPECT_NEAR(position, c.distance, 1e-9);
        EXPECT_EQ(speed, 0.0);
        EXPECT_LE(hardest, c.dec * (1.0 + 1e-9));
    }
}

TEST(JogLimitBrake, TooCloseToStopOrNothingLeftGivesWhatIsLeft) {
    // 0.5 ° left at 40 °/s: it cannot stop in time; it may still reach the limit in one step.
    EXPECT_NEAR(JogLimitBrake::MaxSpeed(0.01, 360.0, 0.010), 1.0, 1e-12);
    EXPECT_EQ(JogLimitBrake::MaxSpeed(0.0, 360.0, 0.010), 0.0);
    EXPECT_EQ(JogLimitBrake::MaxSpeed(-1.0, 360.0, 0.010), 0.0);
    // The exact discrete braking speed: 3 steps of 3.6, 7.2 and 10.8 °/s cover 0.216 °.
    EXPECT_NEAR(JogLimitBrake::MaxSpeed(0.216, 360.0, 0.010), 10.8, 1e-9);
    // Far away it approaches the continuous sqrt(2·a·d) from below.
    const double far = JogLimitBrake::MaxSpeed(100.0, 360.0, 0.010);
    EXPECT_LT(far, std::sqrt(2.0 * 360.0 * 100.0));
    EXPECT_GT(far, std::sqrt(2.0 * 360.0 * 100.0) - 360.0 * 0.010);
}

}  // namespace
