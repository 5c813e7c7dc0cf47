#pragma once

// Cartesian planner: one path element per motion command (line, arc or joint move) and
// one blend element between each two of them, each with its own velocity profile. The
// planning thread builds and prepares the chain once; the cycle side walks it by time
// and, in Cartesian mode, turns each pose into joints through the kinematic copy.

#include "motion/PathElement.h"
#include "motion/PathGenerator.h"
#include "motion/PathLimitCheck.h"

#include <array>
#include <memory>
#include <vector>

class PathGenerator_02Linear : public PathGenerator {
public:
    // A Cartesian segment whose joints would exceed their velocity limits runs at most at
    // this share of them; one that would need less than the smallest factor is refused.
    static constexpr double kJointSpeedShare = 0.99;
    static constexpr double kMinJointSpeedFactor = 0.001;
    // Share of each joint's acceleration a planned path may use, and how the chain is
    // walked in time to find it: step in ms, and passes of slowing at most.
    static constexpr double kJointAccShare = 0.97;
    static constexpr float kAccelerationWalkMs = 5.0f;
    static constexpr int kAccelerationPasses = 3;
    // An eased element aims at this share of the acceleration it may use.
    static constexpr double kEaseAim = 0.98;
    // Tool speeds below this (mm/s) do not define a direction along the path.
    static constexpr double kStillSpeed = 1e-3;
    static constexpr double kSplitSpeedShare = 0.5;

    PathGenerator_02Linear(float smoothDistCart, float smoothDistJoint, int lookAhead);
    ~PathGenerator_02Linear() override;

    void ComputePath() override;
    int GetJointPosition(std::int64_t tUs, float* joints, int* cmdIndex) override;
    void InitVelAcc(float* jointVel, float* jointAcc, float* jointAccInc, double cartVel,
                    double cartAcc, double cartAccInc, double oriVel, double oriAcc,
                    double oriAccInc) override;
    void Init(bool optimize, int slicingMs, bool quiet) override;
    void SetFirstCmd(std::shared_ptr<Command> command, DataTypes::RobotState* state, int index,
                     int successor) override;
    void SetNextCmd(std::shared_ptr<Command> command, int index, int successor) override;

    void DeleteElements();
    // Where element i of the published chain ends on the path's clock (ms); valid while the
    // path is available.
    float ElementEndMs(int element) const { return times[static_cast<std::size_t>(element)]; }

    float smoothDistCart;
    float smoothDistJoint;
    float jointVel[9] = {};
    float jointAcc[9] = {};
    float jointAccInc[9] = {};
    float cartVel = 0.0f, cartAcc = 0.0f, cartAccInc = 0.0f;
    float oriVel = 0.0f, oriAcc = 0.0f, oriAccInc = 0.0f;
    // The chain in execution order: commands at even positions, blends between them.
    // Read by the cycle side while the path is available; replaced whole on publish.
    std::vector<std::unique_ptr<Programs::PathElement>> elements;
    int elementCount = 0;
    int currentElement = 0;
    float elementStartTime = 0.0f;  // ms
    DataTypes::RobotState startState;
    DataTypes::RobotState workState;
    int mode = 1;  // CommandType of the request: 1 Cartesian, 0 joint
    bool otherKindSeen = false;

private:
    bool JointMode() const { return mode == 0; }
    // Each blend joins the speeds its neighbours reach: every blend (all), else those whose
    // neighbours' speeds changed and, when exact, those with a draft table. exact: the table
    // the cycle serves; else a draft for the planner's estimates. draft[k] tells which.
    static void PrepareBlends(std::vector<std::unique_ptr<Programs::PathElement>>& chain, int count,
                              const std::vector<float>& velReached, std::vector<char>& draft, bool all,
                              bool exact);
    void RestartKinematic();
    // Slows each command element (and those on either side of a blend) whose joints' peak
    // speeds exceed their limits; true when one was slowed. Throws std::runtime_error for
    // a segment that would have to crawl.
    // What each element asks of the joints, walking the prepared chain in time as the
    // cycle will (on the kinematic copy, which is put back at the start): per joint the
    // peak acceleration and, along the tool's path s, the largest |q'(s)| and |q''(s)|;
    // the element's largest tool speed and path acceleration.
    struct ElementLoad {
        std::array<double, 9> peak{};
        std::array<double, 9> slope{};
        std::array<double, 9> curve{};
        double speed = 0.0;
        double accel = 0.0;
    };
    // One element's joints as the limit check solved them, against the element's parameter
    // p: a cubic spline through the solved poses, so a walk in time reads joints, their
    // speeds and accelerations without solving a pose of its own.
    class SolvedJoints {
    public:
        // The solved poses from the first at g >= element to the first past element + 1.
        void Assign(const std::vector<PathLimitCheck::Solved>& poses, std::size_t& from, int element);
        // The joints at p into q; cursor starts at 0 and is kept for rising p.
        void At(double p, double* q, int& cursor) const;
        // The largest |d2q/dp2| of each joint between pFrom and pTo, and of |dq/dp| unless
        // slope is null.
        void Bounds(double pFrom, double pTo, double* slope, double* bend) const;

    private:
        struct Piece {
            double c0, c1, c2, c3;  // in powers of p - param[i]
        };
        std::vector<double> param;
        int joint[9] = {};  // the joints that move, moving of them
        int moving = 0;
        float still[9] = {};  // every joint at the first pose
        std::vector<Piece> pieces;  // per interval, per moving joint
    };
    static std::vector<SolvedJoints> SolvedAlong(const std::vector<PathLimitCheck::Solved>& poses, int count);
    // Cartesian paths (solved given): joints from the solved poses; joint moves (null): from
    // the elements themselves. Only the stale elements' loads are taken anew.
    void JointLoads(std::vector<std::unique_ptr<Programs::PathElement>>& chain, int count,
                    const std::vector<SolvedJoints>* solved, const std::vector<char>& stale,
                    std::vector<ElementLoad>& loads);
    // Joint moves: marks the corners whose blend would drive a joint past its acceleration
    // (a joint turning back through it, say) as not blended; true when any was.
    bool UnblendFastCorners(std::vector<std::unique_ptr<Programs::PathElement>>& chain, int count,
                            std::vector<bool>& stopAt);
    // Cartesian paths: slows the segments (and those beside a blend) whose joints would
    // accelerate past their limits.
    void LimitJointAccelerations(std::vector<std::unique_ptr<Programs::PathElement>>& chain, int count,
                                 std::vector<float>& velReached, const std::vector<SolvedJoints>& solved,
                                 std::vector<char>& draft);
    bool LimitJointSpeeds(std::vector<std::unique_ptr<Programs::PathElement>>& chain, int count,
                          const std::vector<std::array<double, 9>>& peaks, std::vector<float>& velReached);
    void TraceChain(const std::vector<std::unique_ptr<Programs::PathElement>>& chain, int count,
                    const std::vector<float>& velReached, const std::vector<float>& endTimes) const;
};
