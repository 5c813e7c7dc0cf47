/*
 * Turns each queued command into joint samples spaced one slice apart, optionally rounds the
 * corners between commands, fits a curve through the samples, checks the curve against the
 * kinematic limits, times it against the joint speeds and publishes the result for the cycle side.
 * SetFirstCmd resets the working lists and stores the start state under the mutex. ComputePath
 * then runs SampleCommands, SmoothCorner, CheckCurve and TimeCurve in that order on the working
 * lists. It publishes by swapping them into the served members and setting pathAvailable last.
 * GetJointPosition reads only the served curve, timing and samples; any failure ends with the path
 * marked unavailable.
 */
#include "motion/PathGenerator_01Joint.h"

#include "core/BezierCasteljau.h"
#include "core/LogSingleton.h"
#include "kinematics/RobotKinematic.h"
#include "motion/PathElement.h"
#include "motion/PathLimitCheck.h"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

JointSet::JointSet(int /*joints*/) {}

// Copies exactly nine values from each array whatever the joint count, so both pointers must reach
// at least nine floats; the two 64-bit arguments are ignored.
JointSet::JointSet(int /*joints*/, const float* jointValues, std::int64_t, std::int64_t, int cmdIndexValue,
                   int successorValue, const float* accLimitValues)
    : cmdIndex(cmdIndexValue), successor(successorValue) {
    for (int j = 0; j < 9; ++j) {
        joints[j] = jointValues[j];
        accLimit[j] = accLimitValues[j];
    }
}

namespace {

// Wall-clock time, used as the start mark for GetDiffTime.
timespec Now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

// A command without an acceleration percent (a Linear element without "acc" reads 0) runs
// at its joints' accelerations: with none it could not start at all.
float AccelerationPercent(const PathCommandMotion& motion) {
    return motion.accPercent > 0.0f ? motion.accPercent : 100.0f;
}

// The served curve as a path element, so the planners' limit check can walk it: p in
// [0, 1] spans the whole curve.
class CurveElement : public Programs::PathElement {
public:
    explicit CurveElement(const JointSampleCurve& curveValue) : PathElement("Joint", 0, 0), curve(curveValue) {}
    void Init(const DataTypes::RobotState&, float, float, float, float, float, float) override {}
    void InitSpline(const DataTypes::RobotState&, const DataTypes::RobotState&, const DataTypes::RobotState&, float,
                    float, float, float, float, float) override {}
    void PrepareAcceleration() override {}
    int GetPosition(float, DataTypes::RobotState&) override { return 0; }
    float GetVel() override { return 0.0f; }
    float GetDuration() override { return 0.0f; }
    std::string ToString() override { return "JointSampleCurve"; }
    void PrepareGeometry(DataTypes::RobotState&, float, float, DataTypes::RobotState&) override {}
    // Scales p onto the curve's own parameter: with End() at 40, p = 0.5 reads the curve at 20.
    void StateAt(double p, DataTypes::RobotState& out) const override { curve.Position(p * curve.End(), out.jointSet); }

private:
    // Held by reference: the curve must outlive this element, as it does in CheckCurve, whose
    // chain is local.
    const JointSampleCurve& curve;
};

}  // namespace

PathGenerator_01Joint::PathGenerator_01Joint(int lookAheadValue) : PathGenerator(lookAheadValue) {
    accHandler = AccHandler(300.0f, 2.0f);
}

PathGenerator_01Joint::~PathGenerator_01Joint() { StopThreads(); }

std::int64_t PathGenerator_01Joint::GetDiffTime(const timespec& start) {
    timespec now = Now();
    // Elapsed time in units of 100 µs, which callers divide by 10 for milliseconds. From 0.9 s to
    // 1.1 s this is 1·10000 + (−800000000 / 100000) = 2000, so a negative nanosecond difference is
    // absorbed by the seconds term.
    return static_cast<std::int64_t>(now.tv_sec - start.tv_sec) * 10000 + (now.tv_nsec - start.tv_nsec) / 100000;
}

void PathGenerator_01Joint::Init(bool optimizeValue, int slicingMs, bool quietValue) {
    optimize.store(optimizeValue);
    quiet = quietValue;
    LogSingleton* log = LogSingleton::instance();
    // An out-of-range slicing only logs, and sliceUs keeps whatever value it had before.
    if (slicingMs >= minSlicingMs && slicingMs <= maxSlicingMs) {
        sliceUs = static_cast<std::int64_t>(slicingMs) * 1000;
    } else {
        log->addFormat(
            "PathGenerator_01Joint: SlicingMS from ini File smaller/bigger than min/max: %ld <= %d "
            "<= %ld",
            minSlicingMs, slicingMs, maxSlicingMs);
    }
    if (!quiet) {
        log->addFormat("PathGenerator_01Joint: Optimize: %d LookAhead: %d SlicingMS: %ld",
                       optimize.load() ? 1 : 0, lookAhead, static_cast<long>(sliceUs / 1000));
    }
}

void PathGenerator_01Joint::InitVelAcc(float* jointVelValues, float* jointAcc, float* /*jointAccInc*/, double,
                                       double, double, double, double, double) {
    for (int j = 0; j < nJoints; ++j) {
        // Each joint's base acceleration is raised to at least 5; only the first nJoints entries
        // are read.
        accHandler.accBase[j] = std::max(jointAcc[j], 5.0f);
        jointVel[j] = jointVelValues[j];
    }
}

void PathGenerator_01Joint::SetFirstCmd(std::shared_ptr<Command> command,
                                        DataTypes::RobotState* state, int index, int successor) {
    LockPreempting(kPreemptRetryUs);
    // LockPreempting has already taken the mutex; adopting it here releases it when the method
    // returns.
    std::unique_lock<std::mutex> lock(mutex, std::adopt_lock);
    if (debug && command) {
        LogSingleton* log = LogSingleton::instance();
        PathCommandMotion motion = Access().GetMotion(*command);
        log->add("");
        log->add("PG: adding first point: ", index);
        log->add("VelDeg: ", motion.velRotation);
        log->add("VelMms: ", motion.velCartesian);
        log->add("VelPer: ", motion.velJointPercent);
    }
    // Only the working lists are cleared here, while the served ones are replaced later by
    // ComputePath's swap.
    SetPathUnavailable();
    rawSamples.clear();
    cornerSamples.clear();
    cornerSmooth.clear();
    BeginRequest(std::move(command), index, successor);
    startState = *state;
}

JointSet PathGenerator_01Joint::GetJointsAt(std::int64_t tUs, const std::vector<JointSet>& samples) const {
    const std::int64_t n = static_cast<std::int64_t>(samples.size());
    if (tUs < 0) tUs = 0;
    // Interpolates linearly between samples one slice apart: with sliceUs 10000, tUs 25000 gives k
    // = 2 and w = 0.5. Only the joints are blended; cmdIndex and the other fields come from sample
    // k. Times at or past the last slice return the last sample.
    if (tUs < sliceUs * (n - 1)) {
        const std::size_t k = static_cast<std::size_t>(tUs / sliceUs);
        const float w = static_cast<float>(tUs % sliceUs) / static_cast<float>(sliceUs);
        JointSet out = samples[k];
        const JointSet& next = samples[k + 1];
        for (int j = 0; j < nJoints; ++j) {
            out.joints[j] = (1.0f - w) * samples[k].joints[j] + w * next.joints[j];
        }
        return out;
    }
    return samples[n - 1];
}

int PathGenerator_01Joint::GetJointPosition(std::int64_t tUs, float* joints, int* cmdIndex) {
    if (servedSamples.empty()) return -1;  // nothing published: never the case once available
    const double t = static_cast<double>(tUs) / 1e6;
    // The timing maps elapsed seconds to a curve parameter, which is used directly as a sample
    // index, so u = 3.7 takes its command index from sample 3, clamped to the last sample.
    const double u = servedTiming.ParamAt(t);
    servedCurve.Position(u, joints);
    const std::size_t last = servedSamples.size() - 1;
    const std::size_t k = std::min(last, static_cast<std::size_t>(u));
    *cmdIndex = servedSamples[k].cmdIndex;
    // Returns −1 while the path runs, then the last sample's successor on each call at or after
    // the planned duration.
    if (t < servedTiming.Duration()) return -1;
    return servedSamples[last].successor;
}

std::int64_t PathGenerator_01Joint::ServedDurationUs() const {
    // Rounds up, so a duration of 1.0000004 s gives 1000001 µs.
    return static_cast<std::int64_t>(std::ceil(servedTiming.Duration() * 1e6));
}

// Stage 1 is sampling, stage 2 the limit check or the timing; the message is cut at 1024
// characters.
void PathGenerator_01Joint::ReportComputeError(int stage, const std::exception& e) {
    char text[1024];
    std::snprintf(text, sizeof text, "PG: Error in ComputePath (%d): %s", stage, e.what());
    DeferErrorEvent(-1, -1, text);
    LogSingleton::instance()->addError(text);
    result.store(-1);
    SetPathUnavailable();
}

bool PathGenerator_01Joint::SampleCommands() {
    LogSingleton* log = LogSingleton::instance();
    const PathCommandAccess& access = Access();
    RobotKinematic& kin = Kinematic();
    // One state carries across all commands, so each command starts where the previous one's last
    // step left it.
    DataTypes::RobotState state = startState;
    const int cycleMs = static_cast<int>(sliceUs / 1000);
    try {
        for (int i = 0; i < cmdCount && !cancelRequested.load(); ++i) {
            if (!cmds[i]) throw std::invalid_argument("PathGen: command missing");
            Command& command = *cmds[i];
            // Type 0 is a joint move: it steps in joints and derives the pose, while any other
            // type steps the pose and solves the joints.
            const bool jointMove = access.GetCommandType(command) == 0;
            PathCommandMotion motion = access.GetMotion(command);
            accHandler.percent = AccelerationPercent(motion);
            const int limit = jointMove ? kMaxJointSamples : kMaxCartesianSamples;
            int next = -1;
            int count = 0;
            while (next == -1 && !cancelRequested.load()) {
                // Each call advances the state by one slice and returns −1 until the command has
                // reached its target.
                next = access.Interpolate(command, cycleMs, 100.0f, &state);
                if (jointMove) {
                    kin.SetJoints(state.jointSet, true);
                    kin.GetPosition(&state);
                } else {
                    kin.SetPosition(state.pose, state.jointSet);
                    kin.GetJoints(state.jointSet);
                }
                accHandler.RequestAcc(0.0f);
                // Every step appends one sample tagged with its command's index, successor and
                // current acceleration limits.
                rawSamples.emplace_back(nJoints, state.jointSet, 0L, 0L, cmdIndices[i], successors[i],
                                        accHandler.acc);
                // pathTimeUs accumulates across all commands and is used only for the trace lines.
                pathTimeUs += sliceUs;
                ++count;
                if (sampleTrace) {
                    const float* q = state.jointSet;
                    if (jointMove) {
                        log->addFormat(
                            "PG-Joint: %lld - %.1lf %.1lf %.1lf %.1lf %.1lf %.1lf -  %.1lf %.1lf %.1lf",
                            static_cast<long long>(pathTimeUs), q[0], q[1], q[2], q[3], q[4], q[5], q[6], q[7], q[8]);
                    } else {
                        const DataTypes::Matrix44& p = state.pose;
                        log->addFormat(
                            "PG-Linear: %lld - Pos: %.1lf %.1lf %.1lf Ori:  %.1lf %.1lf %.1lf  Ext: "
                            "%.1lf %.1lf %.1lf Joints: %.1lf %.1lf %.1lf %.1lf %.1lf %.1lf",
                            static_cast<long long>(pathTimeUs), p(0, 3), p(1, 3), p(2, 3), state.A, state.B, state.C, q[6],
                            q[7], q[8], q[0], q[1], q[2], q[3], q[4], q[5]);
                    }
                }
                if (next == -1 && count >= limit) {
                    // Cutting the move short would let the program carry on as if the
                    // target had been reached: fail the request instead.
                    const char* text = jointMove ? "PG: aborting interpolation Joint"
                                                 : "PG: aborting interpolation Linear";
                    log->add(text);
                    throw std::runtime_error(text);
                }
            }
            // Each command but the last records its final sample as a corner, together with its
            // smoothing percent.
            if (i < cmdCount - 1) {
                cornerSamples.push_back(static_cast<int>(rawSamples.size()) - 1);
                cornerSmooth.push_back(motion.smoothPercent);
            }
            if (debug) log->add("PG: iterations: ", count);
        }
    } catch (int code) {
        // A sample the kinematic refuses (a joint past its limit, a pose out of reach) ends
        // the request before the robot moves: served, the path would run into the limit at
        // full speed and stop within one cycle.
        RefuseTarget(code);
        return false;
    } catch (const std::exception& e) {
        ReportComputeError(1, e);
        return false;
    }
    return true;
}

void PathGenerator_01Joint::ComputePath() {
    LogSingleton* log = LogSingleton::instance();
    if (debug) log->add("PG: computing path...");
    const timespec start = Now();
    // Marked unavailable first, so every early return below leaves nothing served.
    SetPathUnavailable();
    pathTimeUs = 0;
    // A request is planned from scratch, never appended to an earlier plan.
    rawSamples.clear();
    cornerSamples.clear();
    cornerSmooth.clear();

    RobotKinematic& kin = Kinematic();
    const float* q0 = startState.jointSet;
    // The kinematic starts from the request's start joints; sampling moves it along the path.
    kin.SetJoints(q0, false);
    if (debug) {
        log->addFormat("PG StartPos: %.1lf %.1lf %.1lf %.1lf %.1lf %.1lf - %.1lf %.1lf %.1lf", q0[0],
                       q0[1], q0[2], q0[3], q0[4], q0[5], q0[6], q0[7], q0[8]);
    }
    // The start sample takes the first command's acceleration percent, defaulting to 100 when no
    // command is present.
    if (cmds[0]) accHandler.percent = AccelerationPercent(Access().GetMotion(*cmds[0]));
    accHandler.RequestAcc(0.0f);
    rawSamples.emplace_back(nJoints, q0, 0L, 0L, cmdIndices[0], successors[0], accHandler.acc);

    const auto cancelled = [&] {
        if (!cancelRequested.load()) return false;
        log->add("ComputePath: PathGeneration cancelled");
        return true;
    };
    if (!SampleCommands() || cancelled()) return;

    const std::int64_t elapsed = GetDiffTime(start);
    if (debug) log->add("PG: path generation in ms: ", static_cast<int>(elapsed / 10));

    // Smoothing edits rawSamples in place and must run before the curve is built from them.
    if (optimize.load()) SmoothCorner();
    JointSampleCurve curve;
    curve.Build(rawSamples);
    JointPathTiming timing;
    const bool ready = CheckCurve(curve) && TimeCurve(curve, timing);
    // The check and sampling walked the kinematic along the path; it is put back at the start
    // joints on every outcome.
    kin.SetJoints(q0, false);
    if (cancelled() || !ready) return;

    const std::int64_t total = GetDiffTime(start);
    if (debug) log->add("PG: computing path - done in ms: ", static_cast<int>(total / 10));
    if (total > 5000) log->add("PG: DELAY in computing path - ms: ", static_cast<int>(total / 10));

    // result is set to 0 before the last cancel check, so a late cancel leaves 0 with nothing
    // published.
    result.store(0);
    if (cancelled()) return;
    // Publish: the cycle side gets the finished lists whole, then the flag (release).
    servedSamples.swap(rawSamples);
    servedCurve.Swap(curve);
    servedTiming.Swap(timing);
    pathAvailable.store(true, std::memory_order_release);
}

bool PathGenerator_01Joint::CheckCurve(const JointSampleCurve& curve) {
    // Every pose between the samples as well: a joint swinging the tool over the box's edge
    // between two samples is found here, with the robot still standing.
    RobotKinematic& kin = Kinematic();
    // The check walks the kinematic from the start joints, as the served path will.
    kin.SetJoints(startState.jointSet, false);
    std::vector<std::unique_ptr<Programs::PathElement>> chain;
    chain.push_back(std::make_unique<CurveElement>(curve));
    PathLimitCheck check(kin, true);
    int code = 0;
    try {
        // A negative code returns false without a refusal, a positive code refuses the target, and
        // an exception is reported as stage 2.
        code = check.Run(chain, 1, cancelRequested);
    } catch (const std::exception& e) {
        ReportComputeError(2, e);
        return false;
    }
    if (code < 0) return false;
    if (code > 0) {
        RefuseTarget(code);
        return false;
    }
    return true;
}

bool PathGenerator_01Joint::TimeCurve(const JointSampleCurve& curve, JointPathTiming& timing) {
    const timespec start = Now();
    JointPathTiming::Limits limits;
    limits.sliceSeconds = static_cast<double>(sliceUs) / 1e6;
    const double cycleMs = Kinematic().cycleTimeMS;
    // Falls back to 10 ms when the kinematic gives no positive cycle time.
    limits.cycleSeconds = cycleMs > 0.0 ? cycleMs / 1000.0 : 0.01;
    for (int j = 0; j < nJoints; ++j) limits.velocity[j] = jointVel[j];
    try {
        if (!timing.Plan(curve, rawSamples, limits, cancelRequested)) return false;
    } catch (const std::exception& e) {
        ReportComputeError(2, e);
        return false;
    }
    // A command whose own speed a joint cannot follow is slowed: say so once per command.
    const std::vector<JointPathTiming::SegmentSpeed>& speeds = timing.SegmentSpeeds();
    int command = -1;
    JointPathTiming::SegmentSpeed slowest;
    auto report = [&] {
        if (command < 0 || !(slowest.share < kReportedSpeedShare) || slowest.joint < 0) return;
        LogSingleton::instance()->addFormat("PG: command %d slowed to %.1f%% for joint %d (%.1f/s at most)", command,
                                            slowest.share * 100.0, slowest.joint + 1,
                                            static_cast<double>(jointVel[slowest.joint]));
    };
    for (std::size_t s = 0; s < speeds.size(); ++s) {
        // Segment s runs from sample s to s+1 and is counted for the command owning sample s+1.
        // Reports are made when the owner changes and once after the loop.
        const int owner = rawSamples[s + 1].cmdIndex;
        if (owner != command) {
            report();
            command = owner;
            slowest = JointPathTiming::SegmentSpeed();
        }
        // Keeps the segment with the lowest speed share within the current command.
        if (speeds[s].share < slowest.share) slowest = speeds[s];
    }
    report();
    if (debug) {
        LogSingleton::instance()->addFormat("PG: timing in %.1lf ms, %d grid points, %.3lf s", GetDiffTime(start) / 10.0,
                                            static_cast<int>(timing.GridPoints()), timing.Duration());
    }
    return true;
}

void PathGenerator_01Joint::SmoothCorner() {
    if (cornerSamples.empty()) return;
    const timespec start = Now();
    const int n = static_cast<int>(rawSamples.size());
    std::vector<float> point(nJoints);
    for (std::size_t c = 0; c < cornerSamples.size() && !cancelRequested.load(); ++c) {
        // The smoothing percent is used as a half-width in samples: 10 means 10 samples on each
        // side of the corner.
        int half = static_cast<int>(cornerSmooth[c] * 100.0f / 100.0f);
        const int k = cornerSamples[c];
        half = std::min(half, k);
        // The half-width is clamped so both ends stay within the samples: at k = 3 it can be at
        // most 3, and at most n − k − 1 after the corner.
        if (n - k <= half) half = n - k - 1;
        // A corner at the first or last sample, or with zero smoothing, is left unchanged.
        if (half <= 0) continue;
        const int a = k - half;
        const int b = k + half;
        DataTypes::BezierCasteljau curve(nJoints);
        curve.AddStartPoint(rawSamples[a].joints);
        curve.AddStartPoint(rawSamples[k].joints);
        curve.AddStartPoint(rawSamples[b].joints);
        // Samples a through b − 1 are replaced by the curve through points a, k and b, read at
        // s/(2·half). With k = 50 and half = 10, samples 40 to 59 are rewritten for s/20 from 0 to
        // 0.95, and sample 60 is kept.
        for (int s = 0; s < 2 * half; ++s) {
            curve.Interpolate(static_cast<float>(s) / static_cast<float>(2 * half), point.data());
            for (int j = 0; j < nJoints; ++j) rawSamples[a + s].joints[j] = point[j];
        }
    }
    if (debug) LogSingleton::instance()->add("PG: smoothing in ms: ", static_cast<int>(GetDiffTime(start) / 10));
}

// Because GetJointsAt at whole slices returns samples unchanged, this compares consecutive samples
// of the first five joints.
void PathGenerator_01Joint::CheckPath(const std::vector<JointSet>& samples) {
    float maxDiff[5] = {};
    bool tooHigh = false;
    const std::int64_t n = static_cast<std::int64_t>(samples.size());
    for (std::int64_t i = 1; i < n; ++i) {
        JointSet a = GetJointsAt((i - 1) * sliceUs, samples);
        JointSet b = GetJointsAt(i * sliceUs, samples);
        for (int j = 0; j < 5; ++j) {
            const float diff = std::fabs(b.joints[j] - a.joints[j]);
            maxDiff[j] = std::max(maxDiff[j], diff);
            // A jump above 2.0 within one slice is printed; the whole path is then logged and an
            // exception thrown.
            if (diff > 2.0f) {
                tooHigh = true;
                std::printf("Jointset %lld max %d: %f base: %f  a %f\n", static_cast<long long>(i), j, diff, a.joints[j],
                            b.joints[j]);
            }
        }
    }
    LogSingleton* log = LogSingleton::instance();
    log->addFormat("Path length %d  Max: %.2lf  %.2lf   %.2lf  %.2lf   %.2lf", static_cast<int>(n),
                   maxDiff[0], maxDiff[1], maxDiff[2], maxDiff[3], maxDiff[4]);
    if (tooHigh) {
        log->add("");
        log->add("ERROR IN PATH");
        PrintPath(samples);
        log->add("");
        throw std::runtime_error("PG: Max path diff too high!");
    }
}

// Logs each sample's time (i·sliceUs) and its first five joints.
void PathGenerator_01Joint::PrintPath(const std::vector<JointSet>& samples) {
    LogSingleton* log = LogSingleton::instance();
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const float* q = samples[i].joints;
        log->addFormat("PG: %lld - %.2lf %.2lf %.2lf %.2lf %.2lf", static_cast<long long>(static_cast<std::int64_t>(i) * sliceUs), q[0],
                       q[1], q[2], q[3], q[4]);
    }
}
