#pragma once

// Joint-space planner: lets each motion command interpolate itself in fixed slices and
// turns every slice into joints through the generator's kinematic copy; the samples are
// kept as a list. With optimisation the corners between commands are smoothed over the
// commands' smoothing percent in samples. The samples then span a smooth curve
// (JointSampleCurve), which is checked against the soft limits and the virtual box along
// its whole length on the kinematic copy, and timed so that every joint keeps its
// velocity and acceleration limits (JointPathTiming). Each request starts and ends at
// rest. The cycle side evaluates the timing and the curve at its path time, by index
// arithmetic only.

#include "motion/JointPathTiming.h"
#include "motion/JointSampleCurve.h"
#include "motion/JointSet.h"
#include "motion/PathGenerator.h"

#include <string>
#include <vector>

class PathGenerator_01Joint : public PathGenerator {
public:
    // Most samples one command may produce; a command that needs more fails the request.
    static constexpr int kMaxJointSamples = 10001;
    static constexpr int kMaxCartesianSamples = 5001;
    // A command its joints slow below this share of its own speed is logged.
    static constexpr double kReportedSpeedShare = 0.999;

    explicit PathGenerator_01Joint(int lookAhead);
    ~PathGenerator_01Joint() override;

    void ComputePath() override;
    int GetJointPosition(std::int64_t tUs, float* joints, int* cmdIndex) override;
    void InitVelAcc(float* jointVel, float* jointAcc, float* jointAccInc, double cartVel,
                    double cartAcc, double cartAccInc, double oriVel, double oriAcc,
                    double oriAccInc) override;
    void Init(bool optimize, int slicingMs, bool quiet) override;
    void SetFirstCmd(std::shared_ptr<Command> command, DataTypes::RobotState* state, int index,
                     int successor) override;

    // The sample at tUs of a list one slice apart, interpolated linearly between whole
    // slices; the last sample from the end on. samples must not be empty.
    JointSet GetJointsAt(std::int64_t tUs, const std::vector<JointSet>& samples) const;
    void SmoothCorner();
    // Diagnostics: throws std::runtime_error when two samples jump more than 2.0.
    void CheckPath(const std::vector<JointSet>& samples);
    void PrintPath(const std::vector<JointSet>& samples);
    // Tenths of ms since start (real-time clock).
    static std::int64_t GetDiffTime(const struct timespec& start);

    // The samples the served curve is built on; replaced whole when a plan is published.
    const std::vector<JointSet>& ServedSamples() const { return servedSamples; }
    // How long the served path runs at override 100, µs.
    std::int64_t ServedDurationUs() const;

    bool sampleTrace = false;
    DataTypes::RobotState startState;
    std::vector<int> cornerSamples;
    std::vector<float> cornerSmooth;
    std::int64_t sliceUs = 50000;
    long minSlicingMs = 5;
    long maxSlicingMs = 100;
    std::int64_t pathTimeUs = 0;
    // Working list of the planning thread.
    std::vector<JointSet> rawSamples;

private:
    // Samples every command; returns false when the request failed and must not be
    // published.
    bool SampleCommands();
    // Checks the curve along its length against the soft limits and the virtual box;
    // false when the request was refused or cancelled.
    bool CheckCurve(const JointSampleCurve& curve);
    // Times the curve within the joints' limits into timing; false when cancelled.
    bool TimeCurve(const JointSampleCurve& curve, JointPathTiming& timing);
    void ReportComputeError(int stage, const std::exception& e);

    float jointVel[9] = {};

    // Read by the cycle side while the path is available; written only while it is not.
    std::vector<JointSet> servedSamples;
    JointSampleCurve servedCurve;
    JointPathTiming servedTiming;
};
