/*
 * Unit tests for ProgramMemory, the named variable and matrix store, checked through its public
 * setters, getters, change callback and Clear. In the fixture tests, changeCallback copies each
 * reported MemoryPosition into a list, and tests clear that list so they can count the
 * notifications from the step under test. A FakeKinematic built on the planar test kinematic lets
 * tests make solves fail and see which joints seeded inverse kinematics. The process-wide
 * LogSingleton parts counters are written by several tests, which reset them to zero afterwards. A
 * lock left held shows up as a timeout on a detached thread rather than a hang, and one test runs
 * writers, readers and Clear together for a second.
 */
#include "program/ProgramMemory.h"

#include "core/LogSingleton.h"
#include "core/RobotState.h"
#include "kinematics/RobotKinematic.h"
#include "testsupport/PlanarKinematic.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using DataTypes::RobotState;
using Programs::MatrixDefinition;
using Programs::MemoryPosition;
using Programs::ProgramMemory;
using Programs::StoreContentType;

namespace {

// A simple kinematic: joints 0..2 are the translation, joint 3 turns about z (A); the
// external axes pass through. SetPosition throws the configured code when one is set.
class FakeKinematic : public TestSupport::PlanarKinematicT<true> {
public:
    std::unique_ptr<RobotKinematic> clone() const override { return CloneAs<FakeKinematic>(*this); }

    // Records the joints before the base class takes them, so a test can check which joints seeded
    // a solve; all maxJoints entries are read, so callers must pass at least that many.
    void SetJoints(const float* joints, bool check) override {
        for (int j = 0; j < maxJoints; ++j) {
            lastSeed[j] = joints[j];
        }
        PlanarKinematicT::SetJoints(joints, check);
    }

    // A nonzero throwCode is thrown as a plain int before any solving, so a test can make every
    // inverse solve fail with an integer code and check how the store handles it.
    void SetPosition(const DataTypes::Matrix44& target, float* joints) override {
        if (throwCode != 0) {
            throw throwCode;
        }
        PlanarKinematicT::SetPosition(target, joints);
    }

    // Zero means solve normally; any other value is thrown by SetPosition.
    int throwCode = 0;
    // Joints from the most recent SetJoints call; all zero until the first call.
    float lastSeed[maxJoints] = {};
};

// Sets the rotation from a in degrees with the other two angles zero, then the translation, which
// lands in m[3], m[7] and m[11] as the tests read it. A is set to the same angle so that A and the
// pose agree, because position equality compares both.
RobotState PositionState(float x, float y, float z, float a) {
    RobotState s;
    s.pose.SetRotationABCDeg2(a, 0.0, 0.0);
    s.pose.SetTranslation(x, y, z);
    s.A = a;
    return s;
}

// Runs f on its own thread; false when it has not finished within the limit (a lock
// left held shows up here instead of hanging the test run).
bool FinishesWithin(std::function<void()> f, std::chrono::seconds limit = std::chrono::seconds(10)) {
    // The promise is shared with the thread because the thread is detached: on a timeout this
    // function returns while the thread may still run and later set the value.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([f, done] {
        f();
        done->set_value();
    }).detach();
    // The future is ready only after f has returned and set_value ran; if f is still running at
    // the limit the wait times out and the result is false.
    return finished.wait_for(limit) == std::future_status::ready;
}

// Five system names come first. Then, for n = 1..16, the four exchange names mb_num_w n, mb_pos_w
// n, mb_num_r n and mb_pos_r n follow in that order, giving 5 + 16 * 4 = 69 names.
std::vector<std::string> ExpectedNames() {
    std::vector<std::string> names = {"#position", "#programrunning", "#logicprogramrunning",
                                      "#parts-good", "#parts-bad"};
    for (int n = 1; n <= 16; ++n) {
        for (const char* format : {"mb_num_w%d", "mb_pos_w%d", "mb_num_r%d", "mb_pos_r%d"}) {
            // Sixteen bytes hold the longest name, mb_pos_w16, which is ten characters plus the
            // terminator.
            char name[16];
            std::snprintf(name, sizeof(name), format, n);
            names.push_back(name);
        }
    }
    return names;
}

// A store with a recording change callback.
class ProgramMemoryTest : public ::testing::Test {
protected:
    // Creating a variable also reports, so tests clear changed right before the step they check.
    ProgramMemoryTest() {
        memory.changeCallback = [this](const MemoryPosition& v) {
            changed.push_back(v);
        };
    }

    // A store with the fake kinematic and a live robot state whose joints seed the solver.
    FakeKinematic* AttachKinematic() {
        // The raw pointer lets the test set throwCode and read lastSeed after the unique_ptr has
        // moved into the store.
        auto kin = std::make_unique<FakeKinematic>();
        FakeKinematic* raw = kin.get();
        memory.SetKinematic(std::move(kin));
        // The Cartesian tests fill this live state's jointSet and expect those joints as the
        // solver seed.
        memory.SetRobotState(&live);
        return raw;
    }

    ProgramMemory memory;
    RobotState live;
    // Copies of the variables the store reported, in call order.
    std::vector<MemoryPosition> changed;
};

// The checks cover the store's name order, the type of each name and its static flag. Only
// #position and the mb_pos names are positions, and every built-in name is static.
TEST(ProgramMemoryNames, FreshStoreHoldsSystemThenExchangeVariablesInOrder) {
    ProgramMemory memory;
    const std::vector<std::string> expected = ExpectedNames();
    // Guards the helper itself: 5 + 64 = 69.
    ASSERT_EQ(expected.size(), 69u);
    EXPECT_EQ(memory.GetVariableNames(), expected);

    for (const std::string& name : expected) {
        const MemoryPosition v = memory.GetVariable(name);
        // rfind at position 0 is a prefix test.
        const bool isPosition = name == "#position" || name.rfind("mb_pos", 0) == 0;
        EXPECT_EQ(v.type, isPosition ? MemoryPosition::TypePosition : MemoryPosition::TypeNumber)
            << name;
        EXPECT_TRUE(v.isStatic) << name;
    }
}

TEST(ProgramMemoryNames, NamesMatchWithoutRegardToCase) {
    ProgramMemory memory;
    EXPECT_TRUE(memory.HasVariable("#POSITION"));
    EXPECT_TRUE(memory.HasVariable("Mb_Pos_R16"));
    // Names are only lowered before comparing, not trimmed, so a trailing space makes a different
    // name.
    EXPECT_FALSE(memory.HasVariable("#position "));
    EXPECT_EQ(memory.GetVariableType("MB_NUM_W3"), MemoryPosition::TypeNumber);
    EXPECT_EQ(memory.GetVariableType("#Position"), MemoryPosition::TypePosition);
    EXPECT_EQ(memory.GetVariableType("nope"), MemoryPosition::TypeNone);

    // Bytes above 127 go through tolower as unsigned values and stay as they are.
    EXPECT_EQ(Programs::ToLowerCase("Ab\xC4\xFF"), "ab\xC4\xFF");
    // Created with create set; the lookup under another case finds it, and the stored name is the
    // lowered spelling.
    memory.SetVariableSingle("Caf\xC9", 1.0, true);
    EXPECT_TRUE(memory.HasVariable("CAF\xC9"));
    EXPECT_EQ(memory.GetVariable("caf\xC9").name, "caf\xC9");

    // Both MemoryPosition constructors lower the name themselves, for numbers and positions alike.
    EXPECT_EQ(MemoryPosition("MiXed", 1.0, false).name, "mixed");
    EXPECT_EQ(MemoryPosition("MiXed", RobotState(), false).name, "mixed");
}

// Get reports an absent name with nullptr. GetVariable and GetMatrixDefinition instead throw
// runtime_error, and its text keeps the caller's spelling rather than the lowered one.
TEST(ProgramMemoryNames, AbsentNamesThrowWithTheCallersSpelling) {
    ProgramMemory memory;
    EXPECT_EQ(memory.Get("Nope"), nullptr);
    try {
        memory.GetVariable("Nope");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Variable Nope is not defined");
    }
    try {
        memory.GetMatrixDefinition("Grid");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Matrix Grid is not defined");
    }
}

// Position equality ignores joints and isStatic. Names compare after lowering, and a number never
// equals a position. For worked numbers, A off by 0.005 is equal and off by 0.02 is not; numbers
// 0.005 apart are equal and 0.02 apart are not. Two NaNs are unequal.
TEST(MemoryPositionEquality, TolerancesAndIgnoredJoints) {
    const RobotState base = PositionState(100.0f, 20.0f, 5.0f, 30.0f);
    RobotState otherJoints = base;
    otherJoints.jointSet[0] = 45.0f;
    otherJoints.jointSet[8] = -3.0f;
    RobotState aMoved = base;
    aMoved.A += 0.02f;
    RobotState aNudged = base;
    aNudged.A += 0.005f;
    RobotState poseMoved = base;
    // m[3] is the x translation, so this moves x by 0.001, which must already count as a different
    // pose.
    poseMoved.pose.m[3] += 0.001f;

    struct Case {
        const char* what;
        MemoryPosition a;
        MemoryPosition b;
        bool equal;
    };
    const Case cases[] = {
        {"positions differing only in joints", {"p", base, false}, {"p", otherJoints, false}, true},
        {"static flag is not compared", {"p", base, false}, {"P", base, true}, true},
        {"A within 0.01", {"p", base, false}, {"p", aNudged, false}, true},
        {"A beyond 0.01", {"p", base, false}, {"p", aMoved, false}, false},
        {"pose beyond 0.0001", {"p", base, false}, {"p", poseMoved, false}, false},
        {"different names", {"p", base, false}, {"q", base, false}, false},
        {"number and position", {"p", 0.0, false}, {"p", base, false}, false},
        {"numbers 0.005 apart", {"n", 3.0, false}, {"n", 3.005, false}, true},
        {"numbers 0.02 apart", {"n", 3.0, false}, {"n", 3.02, false}, false},
        {"numbers with NaN", {"n", std::nan(""), false}, {"n", std::nan(""), false}, false},
    };
    // Both operators are checked so that != stays the exact negation of ==.
    for (const Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.what;
        EXPECT_EQ(c.a != c.b, !c.equal) << c.what;
    }
}

// Change reporting of the number setters: the callback fires exactly when expected, and
// SetVariableSingle reports whether the name existed.
TEST_F(ProgramMemoryTest, NumberSettersReportChangesBeyondTheTolerance) {
    enum class Via { Single, SingleCreate, Set };
    // From 3, the values 3.005 and 3.01 are within the tolerance and report nothing, while 3.011,
    // 3.02 and 2.98 are beyond it and report once. The create flag reports even within the
    // tolerance, and every case stores the new value.
    struct Case {
        const char* what;
        Via via;
        double value;
        bool callback;
    };
    // Each case starts from "counter" = 3 (created with callback) and sets one value.
    const Case cases[] = {
        {"single 3.005 without create", Via::Single, 3.005, false},
        {"single 3.005 with create", Via::SingleCreate, 3.005, true},
        {"single 3.02", Via::Single, 3.02, true},
        {"set 3.01", Via::Set, 3.01, false},
        {"set 3.011", Via::Set, 3.011, true},
        {"set 2.98", Via::Set, 2.98, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        memory.Clear();
        changed.clear();
        // After Clear, counter does not exist, so this call creates it, returns false and reports
        // once.
        EXPECT_FALSE(memory.SetVariableSingle("Counter", 3.0, true));
        ASSERT_EQ(changed.size(), 1u);
        EXPECT_EQ(changed[0].name, "counter");
        EXPECT_EQ(changed[0].type, MemoryPosition::TypeNumber);
        changed.clear();

        switch (c.via) {
            case Via::Single:
                // Returns true because the name now exists, whether or not a report follows.
                EXPECT_TRUE(memory.SetVariableSingle("COUNTER", c.value, false));
                break;
            case Via::SingleCreate:
                EXPECT_TRUE(memory.SetVariableSingle("COUNTER", c.value, true));
                break;
            case Via::Set:
                // SetVariable returns nothing; whether it reports depends only on the distance
                // from 3.
                memory.SetVariable(MemoryPosition("COUNTER", c.value, false),
                                   Programs::ContentNumber);
                break;
        }
        EXPECT_DOUBLE_EQ(memory.GetVariable("counter").value, c.value);  // stored either way
        EXPECT_EQ(changed.size(), c.callback ? 1u : 0u);
        if (!changed.empty()) {
            EXPECT_DOUBLE_EQ(changed[0].value, c.value);
        }
    }
}

// Without create, an absent name is neither stored nor reported, and the call returns false.
TEST_F(ProgramMemoryTest, SingleWithoutCreateOnAbsentNameDoesNothing) {
    EXPECT_FALSE(memory.SetVariableSingle("ghost", 1.0, false));
    EXPECT_FALSE(memory.HasVariable("ghost"));
    EXPECT_TRUE(changed.empty());
}

// A number written to a position variable lands in its value field, and the type stays
// TypePosition.
TEST_F(ProgramMemoryTest, SingleWritesTheValueOfAPositionWithoutChangingItsType) {
    EXPECT_TRUE(memory.SetVariableSingle("mb_pos_w1", 12.5, false));
    const MemoryPosition v = memory.GetVariable("mb_pos_w1");
    EXPECT_EQ(v.type, MemoryPosition::TypePosition);
    EXPECT_DOUBLE_EQ(v.value, 12.5);
}

// The static flag already stored wins over the replacement's flag, in both directions, while the
// value is still taken from the replacement.
TEST_F(ProgramMemoryTest, ReplacingKeepsTheStoredStaticFlag) {
    memory.SetVariable(MemoryPosition("keep", 1.0, true), Programs::ContentNumber);
    memory.SetVariable(MemoryPosition("keep", 2.0, false), Programs::ContentNumber);
    memory.SetVariable(MemoryPosition("loose", 1.0, false), Programs::ContentNumber);
    memory.SetVariable(MemoryPosition("loose", 2.0, true), Programs::ContentNumber);
    EXPECT_TRUE(memory.GetVariable("keep").isStatic);
    EXPECT_DOUBLE_EQ(memory.GetVariable("keep").value, 2.0);
    EXPECT_FALSE(memory.GetVariable("loose").isStatic);

    // A replaced variable keeps its place in the list.
    const std::vector<std::string> names = memory.GetVariableNames();
    // The 69 built-in names plus keep and loose; the second SetVariable on each name neither added
    // an entry nor moved one.
    ASSERT_EQ(names.size(), 71u);
    EXPECT_EQ(names[69], "keep");
    EXPECT_EQ(names[70], "loose");
}

// Each case writes one variable, and a write to a parts variable by either setter copies its value
// into the matching log counter. Even an unchanged value is copied. Values are truncated toward
// zero (7.9 gives 7, -3.7 gives -3), NaN gives 0 and 1e20 is clamped to the int maximum. Any other
// name leaves both counters at 55.
TEST_F(ProgramMemoryTest, PartsCountersFollowEverySetterOfTheirVariables) {
    LogSingleton* log = LogSingleton::instance();
    constexpr int kUntouched = 55;
    struct Case {
        const char* what;
        const char* name;
        double value;
        bool viaSingle;
        int good;
        int bad;
    };
    const Case cases[] = {
        {"good 7.9", "#parts-good", 7.9, false, 7, kUntouched},
        {"bad -3.7 toward zero", "#PARTS-BAD", -3.7, false, kUntouched, -3},
        {"unchanged value is written too", "#parts-good", 100.0, false, 100, kUntouched},
        {"a client's or the PLC's single set writes it too", "#parts-good", 7.9, true, 7, kUntouched},
        {"single set of the bad counter", "#Parts-Bad", 4.0, true, kUntouched, 4},
        {"another variable leaves both", "counter", 3.0, true, kUntouched, kUntouched},
        {"NaN stays defined", "#parts-good", std::nan(""), false, 0, kUntouched},
        {"huge value is clamped", "#parts-bad", 1e20, false, kUntouched,
         std::numeric_limits<int>::max()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Writing 100 here also writes the counters, so the variables are reset first and the
        // counters are set to 55 only afterwards.
        memory.SetVariableSingle("#parts-good", 100.0, false);
        memory.SetVariableSingle("#parts-bad", 100.0, false);
        log->PartsGood.store(kUntouched);
        log->PartsBad.store(kUntouched);
        if (c.viaSingle) {
            memory.SetVariableSingle(c.name, c.value, false);
        } else {
            memory.SetVariable(MemoryPosition(c.name, c.value, true), Programs::ContentNumber);
        }
        EXPECT_EQ(log->PartsGood.load(), c.good);
        EXPECT_EQ(log->PartsBad.load(), c.bad);
    }
    // The log counters are process-wide; zeroing them keeps later tests, which read them when a
    // store is built, independent of this one.
    log->PartsGood.store(0);
    log->PartsBad.store(0);
}

// A new store takes its parts values from the log counters when it is constructed, so the counters
// must be set before memory is declared.
TEST(ProgramMemoryParts, NewStoreSeedsCountersFromTheLog) {
    LogSingleton* log = LogSingleton::instance();
    log->PartsGood.store(12);
    log->PartsBad.store(4);
    ProgramMemory memory;
    EXPECT_DOUBLE_EQ(memory.GetVariable("#parts-good").value, 12.0);
    EXPECT_DOUBLE_EQ(memory.GetVariable("#parts-bad").value, 4.0);
    log->PartsGood.store(0);
    log->PartsBad.store(0);
}

// Clear removes the non-static variables and matrices and keeps the static ones, with their
// current values and in their places. It logs two lines; the count of 70 is the 69 built-in names
// plus logicvar.
TEST_F(ProgramMemoryTest, ClearKeepsStaticVariablesAndMatrices) {
    memory.SetVariableSingle("temp", 1.0, true);
    // SetVariable with isStatic true creates a static variable, unlike temp and temppos, which
    // were created non-static.
    memory.SetVariable(MemoryPosition("logicvar", 5.0, true), Programs::ContentNumber);
    memory.SetVariablePos("temppos", PositionState(1, 2, 3, 0), true, Programs::ContentUnchanged);
    memory.SetVariableSingle("mb_num_w2", 42.0, false);
    memory.SetMatrixDefinition("GridA", MatrixDefinition(3, 2), false);
    memory.SetMatrixDefinition("GridB", MatrixDefinition(4, 5), true);

    // Captures the log from here on, so the counts below cover the Clear call.
    TestSupport::LogCapture capture;
    changed.clear();
    memory.Clear();

    EXPECT_FALSE(memory.HasVariable("temp"));
    EXPECT_FALSE(memory.HasVariable("temppos"));
    EXPECT_DOUBLE_EQ(memory.GetVariable("logicvar").value, 5.0);
    EXPECT_DOUBLE_EQ(memory.GetVariable("mb_num_w2").value, 42.0);  // static: value kept
    EXPECT_FALSE(memory.HasMatrixDefinition("grida"));
    ASSERT_TRUE(memory.HasMatrixDefinition("GRIDB"));
    EXPECT_EQ(memory.GetMatrixDefinition("gridb").CntY, 5);

    std::vector<std::string> expected = ExpectedNames();
    // logicvar comes right after the built-ins at index 69 because temp, created before it, is
    // gone.
    expected.insert(expected.begin() + 69, "logicvar");
    EXPECT_EQ(memory.GetVariableNames(), expected);
    EXPECT_TRUE(changed.empty());  // nothing had to be re-created

    EXPECT_EQ(capture.Count("Clearing variables..."), 1);
    EXPECT_EQ(capture.Count("ProgramMemory: 70 static variables remained"), 1);
}

// Get hands out a snapshot. A pointer taken earlier still shows x = 1 after a write of 7 and a
// pose report of 4, while a new Get shows the last write.
TEST_F(ProgramMemoryTest, GetHandsOutACopyThatLaterWritesLeaveAlone) {
    memory.SetVariablePos("#position", PositionState(1, 2, 3, 0), true, Programs::ContentUnchanged);
    std::shared_ptr<const MemoryPosition> before = memory.Get("#POSITION");
    ASSERT_NE(before, nullptr);
    memory.SetVariablePos("#position", PositionState(7, 8, 9, 0), true, Programs::ContentUnchanged);
    memory.OnPoseChanged(PositionState(4, 5, 6, 0));
    EXPECT_FLOAT_EQ(before->state.pose.m[3], 1.0f);
    EXPECT_FLOAT_EQ(memory.Get("#position")->state.pose.m[3], 4.0f);
}

// A new position takes the whole given state, errorText included. A replacement takes only pose,
// A, B, C and joints, so a change in override or errorText is neither stored nor reported.
TEST_F(ProgramMemoryTest, SetVariablePosCopiesOnlyTheValueFields) {
    RobotState given = PositionState(10, 20, 30, 15);
    given.jointSet[2] = 7.0f;
    given.override = 55.0f;
    given.errorText = "drive fault";

    memory.SetVariablePos("Spot", given, true, Programs::ContentUnchanged);
    EXPECT_EQ(changed.size(), 1u);  // create fires
    EXPECT_EQ(memory.GetVariable("spot").state.errorText, "drive fault");  // new: full copy

    RobotState next = given;
    next.override = 10.0f;
    next.errorText = "other";
    changed.clear();
    memory.SetVariablePos("spot", next, false, Programs::ContentUnchanged);
    EXPECT_TRUE(changed.empty());  // value fields equal
    // With create set, the call reports even though the value fields are equal.
    memory.SetVariablePos("spot", next, true, Programs::ContentUnchanged);
    EXPECT_EQ(changed.size(), 1u);  // create set: fires every call, as "#position" does

    // One joint now differs, so the value fields differ and the replacement reports once.
    next.jointSet[4] = 1.0f;
    changed.clear();
    memory.SetVariablePos("spot", next, false, Programs::ContentUnchanged);
    ASSERT_EQ(changed.size(), 1u);
    const MemoryPosition stored = memory.GetVariable("spot");
    EXPECT_FLOAT_EQ(stored.state.jointSet[4], 1.0f);
    EXPECT_FLOAT_EQ(stored.state.override, 55.0f);  // only pose, A, B, C and joints taken
    EXPECT_EQ(stored.state.errorText, "drive fault");
}

// With create false, all three position setters leave an absent name alone. SetVariablePos returns
// nothing, so its lambda returns false to share the array's type.
TEST_F(ProgramMemoryTest, PositionSettersWithoutCreateIgnoreAbsentNames) {
    AttachKinematic();
    const std::function<bool()> setters[] = {
        [&] {
            memory.SetVariablePos("ghost", PositionState(1, 1, 1, 0), false, Programs::ContentCartesian);
            return false;
        },
        [&] { return memory.SetVariablePosCart("ghost", 1, 2, 3, 0, 0, 0, 0, 0, 0, false); },
        [&] { return memory.SetVariablePosJoint("ghost", 1, 2, 3, 4, 5, 6, 7, 8, 9, false); },
    };
    for (const auto& set : setters) {
        EXPECT_FALSE(set());
        EXPECT_FALSE(memory.HasVariable("ghost"));
        EXPECT_TRUE(changed.empty());
    }
}

// The planar kinematic maps joints 0..2 to the translation and joint 3 to A. So joints (100, 50,
// 10, 90) give x 100, z 10 and A 90, and joints 6..8 are external axes that pass through.
TEST_F(ProgramMemoryTest, JointSettersRecomputeThePoseThroughTheKinematic) {
    AttachKinematic();
    EXPECT_FALSE(memory.SetVariablePosJoint("Target", 100, 50, 10, 90, 0, 0, 1, 2, 3, true));
    MemoryPosition v = memory.GetVariable("target");
    EXPECT_EQ(v.type, MemoryPosition::TypePosition);
    EXPECT_NEAR(v.state.pose.m[3], 100.0f, 1e-4);
    EXPECT_NEAR(v.state.pose.m[11], 10.0f, 1e-4);
    EXPECT_NEAR(v.state.A, 90.0f, 1e-3);  // A recomputed from the pose
    EXPECT_FLOAT_EQ(v.state.jointSet[8], 3.0f);
    ASSERT_EQ(changed.size(), 1u);

    changed.clear();
    // The last external axis off by 0.005 is within tolerance: the call returns true because the
    // name exists, but nothing is reported.
    EXPECT_TRUE(memory.SetVariablePosJoint("TARGET", 100, 50, 10, 90, 0, 0, 1, 2, 3.005, false));
    EXPECT_TRUE(changed.empty());
    // z moving from 10 to 12 is beyond tolerance, and the report carries the recomputed pose.
    EXPECT_TRUE(memory.SetVariablePosJoint("target", 100, 50, 12, 90, 0, 0, 1, 2, 3, false));
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_NEAR(changed[0].state.pose.m[11], 12.0f, 1e-4);

    // SetVariable with joints given recomputes the pose as well.
    RobotState joints;
    joints.jointSet[0] = -20.0f;
    memory.SetVariable(MemoryPosition("viaset", joints, false), Programs::ContentJoints);
    EXPECT_NEAR(memory.GetVariable("viaset").state.pose.m[3], -20.0f, 1e-4);
}

// Cartesian setters seed the inverse solve from the live state's joints, checked through lastSeed,
// and store the solved joints. Here x 300 becomes joint 0 and z -5 becomes joint 2, while 7, 8 and
// 9 pass through to the external axes.
TEST_F(ProgramMemoryTest, CartesianSettersSolveFromTheLiveJoints) {
    FakeKinematic* kin = AttachKinematic();
    // Distinct values 1..9 show exactly which joints were used as the seed.
    for (int j = 0; j < 9; ++j) {
        live.jointSet[j] = static_cast<float>(j + 1);
    }
    EXPECT_FALSE(memory.SetVariablePosCart("P1", 300, 40, -5, 0, 0, 0, 7, 8, 9, true));
    for (int j = 0; j < 9; ++j) {
        EXPECT_FLOAT_EQ(kin->lastSeed[j], static_cast<float>(j + 1)) << j;
    }
    MemoryPosition v = memory.GetVariable("p1");
    EXPECT_NEAR(v.state.jointSet[0], 300.0f, 1e-4);
    EXPECT_NEAR(v.state.jointSet[2], -5.0f, 1e-4);
    EXPECT_FLOAT_EQ(v.state.jointSet[6], 7.0f);
    EXPECT_FLOAT_EQ(v.state.jointSet[8], 9.0f);

    changed.clear();
    // x off by 0.005 is within tolerance, so there is no report; the last axis off by 0.5 does
    // report.
    EXPECT_TRUE(memory.SetVariablePosCart("p1", 300.005, 40, -5, 0, 0, 0, 7, 8, 9, false));
    EXPECT_TRUE(changed.empty());
    EXPECT_TRUE(memory.SetVariablePosCart("p1", 300, 40, -5, 0, 0, 0, 7, 8, 9.5, false));
    EXPECT_EQ(changed.size(), 1u);

    // SetVariable and SetVariablePos with the Cartesian pose given recompute the joints.
    memory.SetVariable(MemoryPosition("viaset", PositionState(11, 12, 13, 0), false),
                       Programs::ContentCartesian);
    EXPECT_NEAR(memory.GetVariable("viaset").state.jointSet[1], 12.0f, 1e-4);
    memory.SetVariablePos("viapos", PositionState(21, 22, 23, 0), true, Programs::ContentCartesian);
    EXPECT_NEAR(memory.GetVariable("viapos").state.jointSet[2], 23.0f, 1e-4);
}

// An integer code from the kinematic passes out of the setter, releases the lock, fires no
// callback, writes no counter and leaves the new Cartesian values with the old joints.
TEST_F(ProgramMemoryTest, KinematicErrorLeavesNoLockCallbackOrCounter) {
    FakeKinematic* kin = AttachKinematic();
    LogSingleton* log = LogSingleton::instance();
    struct Case {
        const char* what;
        std::function<void()> set;
        const char* name;
    };
    RobotState far = PositionState(900, 0, 0, 0);
    far.jointSet[0] = 5.0f;
    MemoryPosition partsRecord("#parts-good", 9.0, false);
    partsRecord.state = far;
    const Case cases[] = {
        {"SetVariable", [&] { memory.SetVariable(MemoryPosition("mb_pos_w1", far, false), Programs::ContentCartesian); },
         "mb_pos_w1"},
        {"SetVariable on the parts counter", [&] { memory.SetVariable(partsRecord, Programs::ContentCartesian); },
         "#parts-good"},
        {"SetVariablePos", [&] { memory.SetVariablePos("mb_pos_w1", far, false, Programs::ContentCartesian); },
         "mb_pos_w1"},
        {"SetVariablePosCart", [&] { memory.SetVariablePosCart("mb_pos_w1", 900, 0, 0, 0, 0, 0, 0, 0, 0, false); },
         "mb_pos_w1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kin->throwCode = 0;
        // Each case first restores mb_pos_w1 with a working kinematic, giving x 1 and joint 0 at
        // 1. The failure is armed only after that, so the checks below see only the failed call.
        memory.SetVariablePosJoint("mb_pos_w1", 1, 2, 3, 0, 0, 0, 0, 0, 0, false);
        log->PartsGood.store(5);
        changed.clear();
        kin->throwCode = KinematicError::OutOfReach;

        int code = 0;
        try {
            c.set();
        } catch (int thrown) {
            code = thrown;
        }
        // The integer thrown by the kinematic must reach the caller unchanged.
        EXPECT_EQ(code, 22);
        EXPECT_TRUE(changed.empty());
        EXPECT_EQ(log->PartsGood.load(), 5);
        // A second thread calls a locking setter; if the failed call had left the lock held, this
        // times out instead of hanging the run.
        EXPECT_TRUE(FinishesWithin([&] { memory.SetVariableSingle("probe", 1.0, true); }))
            << "lock still held";

        const MemoryPosition v = memory.GetVariable(c.name);
        // Unlike ReplaceVariablePos, these setters keep the new Cartesian value after a failed
        // solve.
        EXPECT_FLOAT_EQ(v.state.pose.m[3], 900.0f);  // new Cartesian value kept
        if (std::string(c.what) == "SetVariablePosCart") {
            EXPECT_FLOAT_EQ(v.state.jointSet[0], 1.0f);  // previous joints kept
        }
    }
    log->PartsGood.store(0);
}

// The all-or-nothing setter: a failed solve leaves every field as it was and tells no
// one; a solved one stores the result and tells once; an unknown name is reported.
TEST_F(ProgramMemoryTest, ReplaceVariablePosStoresOnlyASolvedPosition) {
    FakeKinematic* kin = AttachKinematic();
    memory.SetVariablePosJoint("mb_pos_w1", 1, 2, 3, 0, 0, 0, 0, 0, 0, false);
    const MemoryPosition before = memory.GetVariable("mb_pos_w1");
    changed.clear();

    kin->throwCode = KinematicError::OutOfReach;
    int code = 0;
    try {
        memory.ReplaceVariablePos("mb_pos_w1", PositionState(900, 0, 0, 0), Programs::ContentCartesian);
    } catch (int thrown) {
        code = thrown;
    }
    EXPECT_EQ(code, 22);
    EXPECT_TRUE(changed.empty());
    const MemoryPosition kept = memory.GetVariable("mb_pos_w1");
    // Zero tolerance: after the failed solve, the pose must be exactly the one stored before.
    EXPECT_TRUE(kept.state.pose.Equals(before.state.pose, 0.0f));
    for (int j = 0; j < 9; ++j) EXPECT_EQ(kept.state.jointSet[j], before.state.jointSet[j]) << j;

    kin->throwCode = 0;
    EXPECT_TRUE(memory.ReplaceVariablePos("MB_POS_W1", PositionState(7, 8, 9, 0), Programs::ContentCartesian));
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_NEAR(changed[0].state.jointSet[1], 8.0f, 1e-4);
    EXPECT_NEAR(memory.GetVariable("mb_pos_w1").state.jointSet[2], 9.0f, 1e-4);
    // The same position again is no change.
    EXPECT_TRUE(memory.ReplaceVariablePos("mb_pos_w1", PositionState(7, 8, 9, 0), Programs::ContentCartesian));
    EXPECT_EQ(changed.size(), 1u);

    RobotState joints;
    joints.jointSet[0] = 4.0f;
    // Joints content goes through the forward solve, where joint 0 of 4 gives x 4; that differs
    // from (7, 8, 9), so there is a second report.
    EXPECT_TRUE(memory.ReplaceVariablePos("mb_pos_w1", joints, Programs::ContentJoints));
    EXPECT_NEAR(memory.GetVariable("mb_pos_w1").state.pose.m[3], 4.0f, 1e-4);
    EXPECT_EQ(changed.size(), 2u);

    // An unknown name is reported with false and is never created.
    EXPECT_FALSE(memory.ReplaceVariablePos("nothere", joints, Programs::ContentJoints));
    EXPECT_FALSE(memory.HasVariable("nothere"));
}

// Without a kinematic, each conversion throws runtime_error whose text contains ProgramMemory:
// cannot compute. Each also leaves the lock free, and none of them reports a change.
TEST_F(ProgramMemoryTest, ConversionsBeforeTheKinematicIsSetThrowRuntimeError) {
    const std::function<void()> setters[] = {
        [&] { memory.SetVariablePosCart("mb_pos_w1", 1, 2, 3, 0, 0, 0, 0, 0, 0, false); },
        [&] { memory.SetVariablePosJoint("mb_pos_w1", 1, 2, 3, 0, 0, 0, 0, 0, 0, false); },
        [&] { memory.SetVariable(MemoryPosition("x", RobotState(), false), Programs::ContentJoints); },
        [&] { memory.SetVariablePos("#position", RobotState(), true, Programs::ContentCartesian); },
    };
    for (const auto& set : setters) {
        try {
            set();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("ProgramMemory: cannot compute"), std::string::npos)
                << e.what();
        }
        EXPECT_TRUE(FinishesWithin([&] { memory.HasVariable("#position"); })) << "lock still held";
    }
    EXPECT_TRUE(changed.empty());

    // A kinematic without the live state still cannot solve inverse kinematics.
    memory.SetKinematic(std::make_unique<FakeKinematic>());
    EXPECT_THROW(memory.SetVariablePosCart("mb_pos_w1", 1, 2, 3, 0, 0, 0, 0, 0, 0, false),
                 std::runtime_error);
    // With a kinematic but no live state, the forward conversion from joints still works because
    // it needs no seed.
    EXPECT_NO_THROW(memory.SetVariablePosJoint("mb_pos_w1", 1, 2, 3, 0, 0, 0, 0, 0, 0, false));
}

// The callback reads the store and writes a matrix. Inside FinishesWithin, a callback run while
// the lock was still held would time out. The create report sees 4 and the change from 4 to 6 sees
// 6, so seen adds up to 10.
TEST_F(ProgramMemoryTest, CallbackRunsAfterTheLockIsReleased) {
    int seen = 0;
    memory.changeCallback = [&](const MemoryPosition& v) {
        // Calling back into the store would block if the lock were still held.
        seen += static_cast<int>(memory.GetVariable(v.name).value);
        memory.SetMatrixDefinition("fromcallback", MatrixDefinition(2, 2), false);
    };
    EXPECT_TRUE(FinishesWithin([&] {
        memory.SetVariableSingle("reentrant", 4.0, true);
        memory.SetVariable(MemoryPosition("reentrant", 6.0, false), Programs::ContentNumber);
    }));
    EXPECT_EQ(seen, 10);
    EXPECT_TRUE(memory.HasMatrixDefinition("FromCallback"));
}

// Both run-state variables start at 0, so reporting false changes nothing. The first true reports
// once and a repeated true does not, and false afterward reports a second time and stores 0.
TEST_F(ProgramMemoryTest, RunStateVariablesChangeOnlyOnNewValues) {
    struct Case {
        std::function<void(bool)> notify;
        const char* name;
    };
    const Case cases[] = {
        {[&](bool r) { memory.OnProgramRunStateChanged(r); }, "#programrunning"},
        {[&](bool r) { memory.OnLogicProgramRunStateChanged(r); }, "#logicprogramrunning"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        changed.clear();
        c.notify(false);
        EXPECT_TRUE(changed.empty());
        c.notify(true);
        c.notify(true);
        ASSERT_EQ(changed.size(), 1u);
        EXPECT_EQ(changed[0].name, c.name);
        EXPECT_DOUBLE_EQ(memory.GetVariable(c.name).value, 1.0);
        c.notify(false);
        EXPECT_EQ(changed.size(), 2u);
        EXPECT_DOUBLE_EQ(memory.GetVariable(c.name).value, 0.0);
    }
}

// A throwing callback must not escape OnProgramRunStateChanged, and the new value is stored
// regardless.
TEST_F(ProgramMemoryTest, RunStateNotificationSwallowsCallbackFailures) {
    memory.changeCallback = [](const MemoryPosition&) {
        throw std::runtime_error("client gone");
    };
    EXPECT_NO_THROW(memory.OnProgramRunStateChanged(true));
    EXPECT_DOUBLE_EQ(memory.GetVariable("#programrunning").value, 1.0);
}

// The loop's pose report: the value of "#position" (pose, A, B, C, set-point joints), no
// callback; a store by someone else stands until the loop reports again.
TEST_F(ProgramMemoryTest, OnPoseChangedSetsThePositionValueSilently) {
    RobotState s = PositionState(3, 4, 5, 10);
    s.jointSet[8] = 7.0f;
    s.override = 80.0f;
    // The override of 80 is set here so the check below can show it never reaches the stored
    // variable.
    memory.OnPoseChanged(s);
    EXPECT_TRUE(changed.empty());
    MemoryPosition v = memory.GetVariable("#position");
    EXPECT_FLOAT_EQ(v.state.pose.m[7], 4.0f);
    EXPECT_FLOAT_EQ(v.state.A, 10.0f);
    EXPECT_FLOAT_EQ(v.state.jointSet[8], 7.0f);
    EXPECT_FLOAT_EQ(v.state.override, 0.0f) << "only the position's value";

    // With create false, the stored pose becomes x 9 and stays so until the next pose report.
    memory.SetVariablePos("#position", PositionState(9, 9, 9, 0), false, Programs::ContentUnchanged);
    EXPECT_FLOAT_EQ(memory.GetVariable("#position").state.pose.m[3], 9.0f);
    memory.OnPoseChanged(PositionState(1, 2, 3, 0));
    v = memory.GetVariable("#position");
    EXPECT_FLOAT_EQ(v.state.pose.m[3], 1.0f);
    // The second report carries zero joints, so the external axis value of 7 from the first report
    // is replaced.
    EXPECT_FLOAT_EQ(v.state.jointSet[8], 0.0f);
}

// MatrixDefinition(3, 4) gives CntX 3 and a CntY of 4. The store keeps its own copy under the
// lowered name, and a later set under another spelling replaces it, static flag included.
TEST_F(ProgramMemoryTest, MatricesAreCopiedAndReplacedByLowerCaseName) {
    MatrixDefinition d(3, 4);
    d.deltaAB = DataTypes::Vector3(100, 0, 0);
    d.stepX = 0.5;
    d.cornerA = PositionState(1, 2, 3, 0);
    memory.SetMatrixDefinition("Pallet", d, false);
    d.deltaAB.x = -1;  // the store keeps its own copy
    MatrixDefinition got = memory.GetMatrixDefinition("PALLET");
    EXPECT_FLOAT_EQ(got.deltaAB.x, 100.0f);
    EXPECT_EQ(got.CntX, 3);
    EXPECT_DOUBLE_EQ(got.stepX, 0.5);
    EXPECT_FLOAT_EQ(got.cornerA.pose.m[11], 3.0f);

    // Replaced with isStatic true, which is why it survives the Clear below.
    memory.SetMatrixDefinition("pallet", MatrixDefinition(5, 6), true);
    EXPECT_EQ(memory.GetMatrixDefinition("Pallet").CntX, 5);
    memory.Clear();
    EXPECT_TRUE(memory.HasMatrixDefinition("pallet"));  // the replacement was static
    EXPECT_TRUE(changed.empty());                        // matrices never notify
}

// Run under ThreadSanitizer in CI: the robot loop's 1 kHz "#position" writer, four client
// threads reading and writing, and one thread clearing, all at once for about a second.
TEST(ProgramMemoryConcurrent, WritersReadersAndClearRunTogether) {
    ProgramMemory memory;
    RobotState live;
    memory.SetKinematic(std::make_unique<FakeKinematic>());
    memory.SetRobotState(&live);
    std::atomic<int> callbacks{0};
    // Reports come from several client threads at once, hence the atomic counter; only reports
    // with a name are counted.
    memory.changeCallback = [&](const MemoryPosition& v) {
        if (!v.name.empty()) {
            callbacks.fetch_add(1);
        }
    };

    std::atomic<bool> stop{false};
    std::atomic<int> tornReads{0};
    std::vector<std::thread> threads;
    // Each cycle writes the same value v to x, y, z and every joint. A reader that finds pose and
    // joints disagreeing has therefore seen a state assembled from two cycles.
    threads.emplace_back([&] {  // robot loop
        RobotState s;
        for (int cycle = 0; !stop.load(); ++cycle) {
            const float v = static_cast<float>(cycle % 1000);
            s.pose.SetTranslation(v, v, v);
            for (float& j : s.jointSet) {
                j = v;
            }
            memory.OnPoseChanged(s);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::string own = "client" + std::to_string(t);
            for (int i = 0; !stop.load(); ++i) {
                // Both read paths are checked for torn state: the copy from GetVariable and the
                // shared snapshot from Get.
                const MemoryPosition p = memory.GetVariable("#POSITION");
                if (p.state.pose.m[3] != p.state.jointSet[8]) {
                    tornReads.fetch_add(1);
                }
                std::shared_ptr<const MemoryPosition> q = memory.Get("#position");
                if (q && q->state.pose.m[7] != q->state.jointSet[0]) {
                    tornReads.fetch_add(1);
                }
                // Each client writes its own variable and its own exchange slots, mb_num_w t+1 and
                // mb_pos_r t+1. So clients race with Clear and the robot loop, and only the grid
                // matrix is shared between clients.
                memory.SetVariableSingle(own, i, true);
                memory.SetVariable(MemoryPosition("mb_num_w" + std::to_string(t + 1), i, false),
                                   Programs::ContentNumber);
                memory.SetVariablePosJoint("mb_pos_r" + std::to_string(t + 1), i % 90, 0, 0, 0, 0,
                                           0, 0, 0, 0, false);
                memory.GetVariableType(own);
                memory.HasMatrixDefinition("grid");
                if (i % 50 == 0) {
                    memory.SetMatrixDefinition("grid", MatrixDefinition(2, 2), false);
                }
            }
        });
    }
    // Clears every 5 ms, removing the clients' non-static variables and the grid matrix while they
    // are in use.
    threads.emplace_back([&] {
        while (!stop.load()) {
            memory.Clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    std::this_thread::sleep_for(std::chrono::seconds(1));
    stop.store(true);
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(tornReads.load(), 0);
    // At least one create or change report must have reached the callback.
    EXPECT_GT(callbacks.load(), 0);
    // The static variables outlive every Clear, in their order.
    const std::vector<std::string> names = memory.GetVariableNames();
    // Client variables created after the last Clear may remain after the built-ins, so the test
    // only requires at least 69 names and compares just the first 69.
    ASSERT_GE(names.size(), 69u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 69), ExpectedNames());
}

}  // namespace
