/*
 * Drives the two jog ramps one cycle per SetTargetVel call and checks each output against rate
 * times cycle time: the Cartesian ramp with separate translation and rotation rates, and the joint
 * ramp with one rate pair per axis. Tests call Init first and may seed the current speeds
 * (curTrans, curRot, cur) directly; Reset sets them back to 0. With the ramp switched off, the
 * targets come out unchanged and the current speeds are left alone. Unusable rates are logged and
 * replaced by defaults.
 */
#include "motion/JogAccelControlCart.h"
#include "motion/JogAccelControlJoint.h"

#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(JogAccelControlCart, RampsUpAndStopsWithTheReleaseRate) {
    JogAccelControlCart ramp;
    // The 1 ms cycle and acceleration of 100/s give 0.1 per call, so 50 is first met on call 500;
    // deceleration of 500/s then takes 0.5 per call, which is 100 calls back to 0.
    ramp.Init(true, 1, 100, 500, 30, 180);
    double t = 0, r = 0;
    for (int call = 1; call <= 500; ++call) {
        ramp.SetTargetVel(50, 0, &t, &r);
        ASSERT_NEAR(t, std::fmin(50.0, call * 0.1), 1e-9) << "call " << call;
        if (call < 500) {
            ASSERT_LT(t, 50.0) << "call " << call;
        }
    }
    EXPECT_EQ(t, 50.0);
    int calls = 0;
    while (t > 0.0 && calls < 1000) {
        ramp.SetTargetVel(0, 0, &t, &r);
        ++calls;
    }
    EXPECT_EQ(calls, 100);
    EXPECT_EQ(t, 0.0);
}

TEST(JogAccelControlCart, MeetsTargetsBetweenStepsWithoutOvershoot) {
    const struct {
        double from, target;
        double expected[3];
    } cases[] = {
        {0.0, 1.0, {0.4, 0.8, 1.0}},     // up, acceleration 100 per s in 4 ms steps
        {1.0, 0.5, {0.6, 0.5, 0.5}},     // down to a smaller non-zero speed: still 100
        {0.3, -0.5, {-0.1, -0.5, -0.5}},  // reversing uses the acceleration too
    };
    for (const auto& k : cases) {
        JogAccelControlCart ramp;
        // With a 4 ms cycle, acceleration 100 gives steps of 0.4, for example 1.0 to 0.6 to 0.5:
        // the last step is clamped at the target instead of passing it to 0.2.
        ramp.Init(true, 4, 100, 500, 100, 500);
        ramp.curTrans = k.from;
        ramp.curRot = k.from;
        for (double e : k.expected) {
            double t = 0, r = 0;
            ramp.SetTargetVel(k.target, k.target, &t, &r);
            EXPECT_NEAR(t, e, 1e-12) << k.from << " -> " << k.target;
            EXPECT_NEAR(r, e, 1e-12) << k.from << " -> " << k.target;
        }
    }
}

TEST(JogAccelControlCart, ReleaseRateOnlyWhenEverythingIsReleased) {
    JogAccelControlCart ramp;
    ramp.Init(true, 1, 100, 500, 30, 180);
    ramp.curTrans = 50;
    double t = 0, r = 0;
    // Rotation is still asked for (10), so translation slows at its acceleration of 100/s (0.1 a
    // step) instead of 500. Once both targets are 0, translation drops by 0.5, and rotation's 0.03
    // is taken to 0 by its deceleration of 180/s (0.18 a step).
    ramp.SetTargetVel(0, 10, &t, &r);
    EXPECT_NEAR(t, 49.9, 1e-9);   // 100 per s, not 500
    EXPECT_NEAR(r, 0.03, 1e-12);  // 30 per s
    ramp.SetTargetVel(0, 0, &t, &r);
    EXPECT_NEAR(t, 49.4, 1e-9);
    EXPECT_NEAR(r, 0.0, 1e-12);

    ramp.Reset();
    EXPECT_EQ(ramp.curTrans, 0.0);
    EXPECT_EQ(ramp.curRot, 0.0);
}

TEST(JogAccelControlCart, OffPassesTargetsThrough) {
    JogAccelControlCart ramp;
    ramp.Init(false, 1, 100, 500, 30, 180);
    ramp.curTrans = 7;
    double t = 0, r = 0;
    for (double v : {50.0, -20.0, 0.0}) {
        ramp.SetTargetVel(v, 2 * v, &t, &r);
        EXPECT_EQ(t, v);
        EXPECT_EQ(r, 2 * v);
    }
    EXPECT_EQ(ramp.curTrans, 7.0);
}

TEST(JogAccelControlCart, InitKeepsDefaultsForUnusableRates) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Zero, negative and NaN rates are each rejected. The two bad values give two log lines, and
    // the 2 ms cycle is stored as 0.002 s.
    for (double bad : {0.0, -100.0, nan}) {
        TestSupport::LogCapture log;
        JogAccelControlCart ramp;
        ramp.Init(true, 2, bad, 250, bad, 90);
        // The robot file's defaults.
        EXPECT_EQ(ramp.accTrans, 500.0) << bad;
        EXPECT_EQ(ramp.decTrans, 250.0) << bad;
        EXPECT_EQ(ramp.accRot, 45.0) << bad;
        EXPECT_EQ(ramp.decRot, 90.0) << bad;
        EXPECT_EQ(ramp.cycle, 0.002);
        EXPECT_EQ(log.Count("JogAccelControlCart: illegal"), 2) << bad;
    }
}

TEST(JogAccelControlJoint, RampsEachAxisWithItsOwnRates) {
    float acc[9], dec[9];
    for (int i = 0; i < 9; ++i) {
        acc[i] = 10.0f * (i + 1);
        dec[i] = 100.0f * (i + 1);
    }
    JogAccelControlJoint ramp;
    // With a 10 ms cycle, axis 1 accelerates by 0.1 a call, axis 2 by 0.2 and axis 9 by 0.9, so
    // axis 9 meets its target of 1 on the second call.
    ramp.Init(true, 10, acc, dec);
    double target[9] = {5, -5, 0, 0, 0, 0, 0, 0, 1};
    double out[9];
    ramp.SetTargetVel(target, out);
    EXPECT_NEAR(out[0], 0.1, 1e-12);
    EXPECT_NEAR(out[1], -0.2, 1e-12);
    EXPECT_EQ(out[2], 0.0);
    EXPECT_NEAR(out[8], 0.9, 1e-12);
    ramp.SetTargetVel(target, out);
    EXPECT_EQ(out[8], 1.0);  // met exactly

    // One axis still held: the others slow down with their acceleration.
    double oneHeld[9] = {0, 0, 0, 0, 0, 0, 0, 0, 1};
    // After two calls axis 1 stands at 0.2 and axis 2 at -0.4; with axis 9 still held, they fall
    // by 0.1 and 0.2 to 0.1 and -0.2.
    ramp.SetTargetVel(oneHeld, out);
    EXPECT_NEAR(out[0], 0.1, 1e-12);
    EXPECT_NEAR(out[1], -0.2, 1e-12);

    // All released: deceleration rates.
    double none[9] = {};
    // Deceleration of 100 times (i + 1) per s now applies, that is 1 to 9 per call, which takes
    // every remaining speed to 0 in one step.
    ramp.SetTargetVel(none, out);
    EXPECT_EQ(out[0], 0.0);
    EXPECT_EQ(out[1], 0.0);
    EXPECT_NEAR(out[8], 0.0, 1e-12);

    ramp.cur[3] = 4;
    ramp.Reset();
    EXPECT_EQ(ramp.cur[3], 0.0);
}

TEST(JogAccelControlJoint, OffPassesTargetsThroughAndBadRatesAreKeptAtDefault) {
    // Four bad rates (acc 0, -1 and infinity, dec 0) are replaced and logged. With the ramp off,
    // the output equals the target and cur stays 0.
    float acc[9] = {10, 0, -1, 10, 10, 10, 10, 10, std::numeric_limits<float>::infinity()};
    float dec[9] = {50, 50, 50, 50, 50, 50, 50, 50, 0};
    TestSupport::LogCapture log;
    JogAccelControlJoint ramp;
    ramp.Init(false, 1, acc, dec);
    EXPECT_EQ(ramp.acc[0], 10.0);
    // The robot file's defaults.
    EXPECT_EQ(ramp.acc[1], 90.0);
    EXPECT_EQ(ramp.acc[2], 90.0);
    EXPECT_EQ(ramp.acc[8], 90.0);
    EXPECT_EQ(ramp.dec[8], 360.0);
    EXPECT_EQ(ramp.dec[0], 50.0);
    EXPECT_EQ(log.Count("JogAccelControlJoint: illegal"), 4);

    double target[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    double out[9];
    ramp.SetTargetVel(target, out);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(out[i], target[i]);
        EXPECT_EQ(ramp.cur[i], 0.0);
    }
}
