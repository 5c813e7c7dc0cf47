// Run control, loading, teach-in, direct moves and readers race a 1 ms stand-in robot loop that runs motions on
// both planners. Run under ThreadSanitizer; the figures of missed cycles are printed.

#include "IpoRunSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// A joint program with a smoothed move, abort conditions on an input and on the variable n, a
// store and an add on n, and a 5 ms wait, so the loop crosses both motion and logic commands.
const char* kProgram =
    "<Program>"
    "<Joint Nr=\"1\" a1=\"10\" a2=\"5\" a3=\"3\" velPercent=\"100\" acc=\"100\" smooth=\"50\" AbortCondition=\"false\"/>"
    "<Joint Nr=\"2\" a1=\"20\" a2=\"-5\" a3=\"6\" velPercent=\"100\" acc=\"100\" smooth=\"0\" AbortCondition=\"din1\"/>"
    "<Store Nr=\"3\" Type=\"number\" Name=\"n\" Value=\"1\"/>"
    "<MathOperator Nr=\"4\" Function=\"ADD\" FirstOperand=\"n\" SecondOperand=\"1\"/>"
    "<Joint Nr=\"5\" a1=\"0\" a2=\"0\" a3=\"0\" velPercent=\"100\" acc=\"100\" smooth=\"0\" AbortCondition=\"n &gt; 5\"/>"
    "<Wait Nr=\"6\" Type=\"Time\" Seconds=\"0.005\"/>"
    "</Program>";

// Two Cartesian moves, out and back, then an output, for the linear planner.
const char* kLinearProgram =
    "<Program>"
    "<Linear Nr=\"1\" x=\"20\" y=\"10\" z=\"5\" a=\"0\" b=\"0\" c=\"0\" vel=\"250\" acc=\"100\" smooth=\"50\" "
    "AbortCondition=\"false\"/>"
    "<Linear Nr=\"2\" x=\"0\" y=\"0\" z=\"0\" a=\"0\" b=\"0\" c=\"0\" vel=\"250\" acc=\"100\" smooth=\"0\" "
    "AbortCondition=\"false\"/>"
    "<Output Nr=\"3\" Channel=\"DOut1\" State=\"True\"/>"
    "</Program>";

TEST(IpoRunConcurrent, RunControlLoadsAndReadersRaceTheLoopOnBothPlanners) {
    IpoTest::SetFixtureRobot();
    IpoTest::WriteProgram("race_joint.xml", kProgram);
    IpoTest::WriteProgram("race_linear.xml", kLinearProgram);
    IpoTest::Memory mem;
    // Both interpreters share one memory; each runs a different planner and interpreter type with
    // its own kinematic.
    auto joint = IpoTest::MakeArmIpo(&mem.memory, PATHGEN_JOINT, IPO::IPO_MAIN, std::make_unique<IpoTest::TestKinematic>());
    auto linear = IpoTest::MakeArmIpo(&mem.memory, PATHGEN_LINEAR, IPO::IPO_MOVETO,
                                      std::make_unique<IpoTest::TestKinematic>());
    // Repeat keeps the move-to program running for the whole race instead of ending after one
    // pass.
    linear->SetReplayMode(IPO::REPLAY_REPEAT);
    ASSERT_EQ(joint->LoadProgramSynchronous("race_joint.xml", true), 0);
    ASSERT_EQ(linear->LoadProgramSynchronous("race_linear.xml", true), 0);
    joint->Start();
    linear->Start();

    // Set once to end the loop of every worker thread.
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    {
        // Each interpreter gets its own robot loop thread, cycling every 1000 µs for the whole
        // race.
        IpoTest::StandInLoopThread loopJoint(*joint, std::make_unique<IpoTest::TestKinematic>(),
                                             std::chrono::microseconds(1000));
        IpoTest::StandInLoopThread loopLinear(*linear, std::make_unique<IpoTest::TestKinematic>(),
                                              std::chrono::microseconds(1000));

        // Starts a thread that calls body with its own seeded generator until done is set,
        // sleeping 3 to 22 ms (3 + 0..19) between calls. Fixed seeds make each thread's sequence
        // of choices repeatable, though not the interleaving between threads.
        auto repeat = [&done](std::function<void(std::mt19937&)> body, unsigned seed) {
            return std::thread([&done, body, seed] {
                std::mt19937 random(seed);
                while (!done.load()) {
                    body(random);
                    std::this_thread::sleep_for(std::chrono::milliseconds(3 + random() % 20));
                }
            });
        };
        for (IPO* ipo : {joint.get(), linear.get()}) {
            const std::string file = ipo == joint.get() ? "race_joint.xml" : "race_linear.xml";
            threads.push_back(repeat(
                [ipo](std::mt19937& r) {
                    // Start takes cases 3 to 5, so half of the draws resume or restart the
                    // program.
                    switch (r() % 6) {
                        case 0: ipo->Pause(IPO::STOP_USER); break;
                        case 1: ipo->Stop(IPO::STOP_PLC, ""); break;
                        case 2: ipo->RestartCommand(); break;
                        default: ipo->Start(); break;
                    }
                },
                ipo == joint.get() ? 1u : 2u));
            threads.push_back(repeat(
                [ipo, file](std::mt19937& r) {
                    // Cases 0 to 4 change the program or its offsets; draws 5 to 8 start it again.
                    switch (r() % 9) {
                        case 0:
                            // Stops first so DeleteAll does not meet a running program.
                            ipo->Stop(IPO::STOP_USER, "");
                            ipo->DeleteAll();
                            break;
                        case 1: ipo->LoadProgram(file, true); break;
                        case 2:
                            try {
                                // StartAt throws runtime_error while the program runs; that
                                // refusal is part of the race and is ignored. Indices 0..3 may lie
                                // past the end of the program.
                                ipo->StartAt(file, static_cast<int>(r() % 4));
                            } catch (const std::runtime_error&) {
                            }
                            break;
                        case 4: {
                            // Teach-in appends to a stopped program; a direct move replaces it.
                            const float target[9] = {5, 5, 5, 0, 0, 0, 0, 0, 0};
                            if (ipo->GetType() == IPO::IPO_MOVETO) {
                                ipo->MoveJoint(target, 50.0f);
                            } else {
                                ipo->AddCommandJoint(9, 9, target, 50.0f);
                            }
                            break;
                        }
                        case 3: {
                            // Only the first offset varies, taking 0, 1 or 2.
                            float offsets[IPO::kNrOffsets] = {};
                            offsets[0] = static_cast<float>(r() % 3);
                            ipo->OffsetSet(offsets);
                            break;
                        }
                        default: ipo->Start(); break;
                    }
                },
                ipo == joint.get() ? 3u : 4u));
            // seen and loopName live in shared pointers captured by the lambda, so what
            // ReadProgramInformation saw on one call is still there on the next.
            threads.push_back(repeat(
                [ipo, seen = std::make_shared<IPO::ProgramInfoSeen>(),
                 loopName = std::make_shared<std::string>()](std::mt19937&) {
                    // The readers only need to run alongside the writers so that ThreadSanitizer
                    // sees the accesses; the sum is thrown away.
                    int sum = ipo->GetRunState() + ipo->GetCurrentPoint() + ipo->GetActiveProgram();
                    // The robot loop's read, with what it last saw kept between calls.
                    int loopCount = 0;
                    int loopPoint = 0;
                    ipo->ReadProgramInformation(*seen, loopName.get(), &loopCount, &loopPoint);
                    sum += loopCount + loopPoint + static_cast<int>(loopName->size());
                    for (const auto& s : ipo->GetProgramSummaries()) sum += s.commandCount;
                    sum += static_cast<int>(ipo->GetLoadedProgramName().size());
                    sum += ipo->IsProgramLoaded() ? 1 : 0;
                    std::string name;
                    int count = 0;
                    int point = 0;
                    ipo->GetProgramInformation(&name, &count, &point);
                    sum += count + point;
                    (void)sum;
                },
                ipo == joint.get() ? 5u : 6u));
        }
        // The race lasts five seconds.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        // Workers are joined before the loops, so the loops keep cycling while the last
        // run-control calls finish.
        done.store(true);
        for (std::thread& t : threads) t.join();
        loopJoint.Join();
        loopLinear.Join();
        // Missed cycles come from the interpreters; cycle counts come from the loop threads.
        std::printf("stand-in loops: joint %lld cycles, %lld missed; linear %lld cycles, %lld missed\n",
                    loopJoint.Cycles(), joint->GetMissedCycles(), loopLinear.Cycles(), linear->GetMissedCycles());
        // More than 100 cycles in five seconds at a 1 ms period only shows that each loop kept
        // running.
        EXPECT_GT(loopJoint.Cycles(), 100);
        EXPECT_GT(loopLinear.Cycles(), 100);
    }

    // Still usable afterwards: a fresh load runs to its end.
    for (IPO* ipo : {joint.get(), linear.get()}) {
        ipo->Stop(IPO::STOP_USER, "");
        ipo->DeleteAll();
        // A LoadProgram or StartAt from the race may still be in flight. The test waits until
        // loading ends and no StartAt is pending, then deletes again to clear any program such a
        // late load may have installed.
        ASSERT_TRUE(IpoTest::WaitFor([ipo] { return !ipo->IsLoading() && ipo->GetPendingStartAts() == 0; }));
        ipo->DeleteAll();
        // Single mode gives the fresh run an end to reach, even for the interpreter that was set
        // to repeat above.
        ipo->SetReplayMode(IPO::REPLAY_SINGLE);
        ASSERT_EQ(ipo->LoadProgramSynchronous(ipo == joint.get() ? "race_joint.xml" : "race_linear.xml", true), 0);
        ipo->Start();
        IpoTest::StandInLoop loop(std::make_unique<IpoTest::TestKinematic>());
        // A fresh loop steps the interpreter until its program ends.
        EXPECT_TRUE(loop.RunToEnd(*ipo, 10, 60000));
        EXPECT_EQ(ipo->GetRunState(), IPO::RUNSTATE_STOPPED);
    }
    // Drains the shared event log so none of this test's events reach the next test.
    IpoTest::EventLog::Take();
}

}  // namespace
