#include "motion/PathGenerator_02Linear.h"

#include "core/LogSingleton.h"
#include "kinematics/RobotKinematic.h"
#include "motion/CircleParameters.h"
#include "motion/PathElementCircular.h"
#include "motion/PathElementJointSet.h"
#include "motion/PathElementLine.h"
#include "motion/PathElementSpline.h"
#include "motion/PathElementSpline6.h"
#include "motion/PathLimitCheck.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>

using Programs::PathElement;

namespace {

std::string Fixed1(float value) {
    char text[48];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(value));
    return text;
}

std::string JointLine(const char* label, const float* values) {
    std::string line = label;
    for (int j = 0; j < 9; ++j) line += " " + Fixed1(values[j]);
    return line;
}

std::string LimitLine(const char* label, float v, float a, float j) {
    return std::string(label) + " Vel: " + Fixed1(v) + "  Acc: " + Fixed1(a) + "  AccInc: " + Fixed1(j);
}

// A command's target and motion values, as its GetTargetPosition returned them.
struct CommandTarget {
    DataTypes::RobotState state;
    float velCart = 0.0f;
    float velJointPercent = 0.0f;
    float accPercent = 0.0f;
    float smoothPercent = 0.0f;
    std::shared_ptr<const CircleParameters> circle;  // circular commands only
};

// A corner where the path turns back by this much or more is not blended: the blend
// curve would hold a cusp, driven at full speed. The moves stop at the corner instead.
constexpr double kReversalDeg = 179.0;

// Unit direction of travel where a command's move begins (atEnd false) or ends; zero for
// a line too short to have one.
DataTypes::Vector3 TravelDirection(const CommandTarget& target, const DataTypes::RobotState& from, bool atEnd) {
    if (target.circle) {
        return target.circle->CalculateDirection(atEnd ? target.circle->angle : 0.0);
    }
    const DataTypes::Vector3 d = target.state.pose.GetTranslation() - from.pose.GetTranslation();
    return d.Magnitude() > 0.0001f ? d.Normalized() : DataTypes::Vector3(0.0f, 0.0f, 0.0f);
}

bool TurnsBack(const DataTypes::Vector3& in, const DataTypes::Vector3& out) {
    const double dot = static_cast<double>(in.x) * out.x + static_cast<double>(in.y) * out.y +
                       static_cast<double>(in.z) * out.z;
    const double norms = static_cast<double>(in.Magnitude()) * static_cast<double>(out.Magnitude());
    return norms > 0.0 && dot / norms <= std::cos(kReversalDeg * 3.14159265358979323846 / 180.0);
}

}  // namespace

PathGenerator_02Linear::PathGenerator_02Linear(float smoothDistCartValue, float smoothDistJointValue,
                                               int lookAheadValue)
    : PathGenerator(lookAheadValue),
      smoothDistCart(smoothDistCartValue),
      smoothDistJoint(smoothDistJointValue),
      elements(2 * (lookAhead + 1)) {}

PathGenerator_02Linear::~PathGenerator_02Linear() {
    // No planning thread may still build on the members below.
    StopThreads();
    DeleteElements();
}

void PathGenerator_02Linear::DeleteElements() {
    for (auto& element : elements) element.reset();
    elementCount = 0;
}

void PathGenerator_02Linear::Init(bool optimizeValue, int /*slicingMs*/, bool quietValue) {
    optimize.store(optimizeValue);
    quiet = quietValue;
    if (!quiet) {
        LogSingleton::instance()->addFormat("PGLinear: Optimize: %d LookAhead: %d", optimizeValue ? 1 : 0,
                                            lookAhead);
    }
}

void PathGenerator_02Linear::InitVelAcc(float* jointVelValues, float* jointAccValues, float* jointAccIncValues,
                                        double cartVelValue, double cartAccValue, double cartAccIncValue,
                                        double oriVelValue, double oriAccValue, double oriAccIncValue) {
    for (int j = 0; j < 9; ++j) {
        jointVel[j] = jointVelValues[j];
        jointAcc[j] = jointAccValues[j];
        jointAccInc[j] = jointAccIncValues[j];
    }
    cartVel = static_cast<float>(cartVelValue);
    cartAcc = static_cast<float>(cartAccValue);
    cartAccInc = static_cast<float>(cartAccIncValue);
    oriVel = static_cast<float>(oriVelValue);
    oriAcc = static_cast<float>(oriAccValue);
    oriAccInc = static_cast<float>(oriAccIncValue);
    if (quiet) return;
    LogSingleton* log = LogSingleton::instance();
    log->add("");
    log->add("PGLinear - Motion Base Parameter");
    log->add(JointLine("JointVel:   ", jointVel));
    log->add(JointLine("JointAcc:   ", jointAcc));
    log->add(JointLine("JointAccInc:", jointAccInc));
    log->add(LimitLine("Cart - ", cartVel, cartAcc, cartAccInc));
    log->add(LimitLine("Ori  - ", oriVel, oriAcc, oriAccInc));
    log->add("");
}

void PathGenerator_02Linear::SetFirstCmd(std::shared_ptr<Command> command, DataTypes::RobotState* state,
                                         int index, int successor) {
    LockPreempting(kPreemptRetryUs);
    std::unique_lock<std::mutex> lock(mutex, std::adopt_lock);
    SetPathUnavailable();
    otherKindSeen = false;
    const int type = command ? Access().GetCommandType(*command) : mode;
    BeginRequest(std::move(command), index, successor);
    // The old chain is gone for the cycle; the planning thread frees it, not the loop.
    elementCount = 0;
    currentElement = 0;
    elementStartTime = 0.0f;
    startState = *state;
    Kinematic().SetJoints(startState.jointSet, false);
    // The path starts where the robot stands, at its joints: a pose handed over with them
    // that lags them (set-points a reset took over from the measured joints) would put the
    // path's first pose a step away from the robot, and every restart would be refused.
    startState.pose = Kinematic().currentPosition;
    startState.UpdateABC();
    mode = type;
    if (debug) LogSingleton::instance()->addFormat("PGLinear::FirstCmd set: %d", mode);
}

void PathGenerator_02Linear::SetNextCmd(std::shared_ptr<Command> command, int index, int successor) {
    const int type = command ? Access().GetCommandType(*command) : mode;
    if (type != mode) otherKindSeen = true;
    if (otherKindSeen) return;
    if (cmdCount >= lookAhead) {
        LogSingleton::instance()->add("PGLinear::Could not set Position, look-ahead is limited");
        return;
    }
    cmds[cmdCount] = std::move(command);
    cmdIndices[cmdCount] = index;
    successors[cmdCount] = successor;
    ++cmdCount;
    if (debug) LogSingleton::instance()->addFormat("PGLinear::NextCmd set: %d", type);
}

void PathGenerator_02Linear::ComputePath() {
    LogSingleton* log = LogSingleton::instance();
    if (debug) {
        log->addFormat("PGLinear::ComputePathCart() - starting with %d setPoints, %d elements", cmdCount,
                       elementCount);
    }
    const PathCommandAccess& access = Access();
    const bool jointMode = JointMode();
    DataTypes::RobotState S = startState;
    DataTypes::RobotState B = startState;
    DataTypes::RobotState prevTarget = startState;
    DataTypes::RobotState blendStart;
    DataTypes::RobotState corner;
    DataTypes::RobotState blendEnd;
    DeleteElements();
    float blend = 0.0f;
    float prevBlend = 0.0f;
    float velPrev = 0.0f;

    if (cmdCount > static_cast<int>(cmds.size())) {
        log->addFormat("PathGen Error in ComputePath(): nrOfSetPoints > setPoints.size(): %d > %d", cmdCount,
                       static_cast<int>(cmds.size()));
        return;
    }

    // Targets first: whether a corner is blended depends on the directions on both of its
    // sides, and the move before it is cut before the move after it is made.
    std::vector<CommandTarget> targets(static_cast<std::size_t>(cmdCount));
    for (int i = 0; i < cmdCount && !cancelRequested.load(); ++i) {
        if (!cmds[i]) throw std::invalid_argument("PathGen: command missing");
        Command& command = *cmds[i];
        CommandTarget& t = targets[static_cast<std::size_t>(i)];
        DataTypes::RobotState current = prevTarget;
        t.state = prevTarget;
        access.GetTargetPosition(command, &current, &t.state, t.velCart, t.velJointPercent, t.accPercent,
                                 t.smoothPercent);
        if (!jointMode && access.GetClassName(command) == "CommandCircular") {
            // A copy: the command computes its circle anew for each request it is in.
            const CircleParameters* circle = access.GetCircle(command);
            if (circle == nullptr) throw std::runtime_error("PGLinear: circular command without circle");
            t.circle = std::make_shared<const CircleParameters>(*circle);
        }
        if (jointMode) {
            // A joint target past a soft limit is refused before anything is served.
            const int code = Kinematic().JointTargetError(t.state.jointSet, prevTarget.jointSet);
            if (code != 0) {
                RefuseTarget(code);
                return;
            }
        }
        prevTarget = t.state;
    }
    if (cancelRequested.load()) return;
    // stopAt[i]: the path turns back at the end of command i.
    std::vector<bool> stopAt(static_cast<std::size_t>(cmdCount), false);
    for (int i = 0; !jointMode && i + 1 < cmdCount; ++i) {
        const DataTypes::RobotState& from = i == 0 ? startState : targets[static_cast<std::size_t>(i - 1)].state;
        const CommandTarget& here = targets[static_cast<std::size_t>(i)];
        stopAt[static_cast<std::size_t>(i)] = TurnsBack(TravelDirection(here, from, true),
                                                        TravelDirection(targets[static_cast<std::size_t>(i + 1)],
                                                                        here.state, false));
    }

    // The chain is built aside and handed to the cycle side whole once it is prepared. It
    // is built again when a corner must not be blended after all.
    std::vector<std::unique_ptr<PathElement>> chain;
    int count = 0;
    std::vector<float> velReached;
    std::vector<char> draft;
    auto build = [&]() {
        chain.clear();
        chain.resize(elements.size());
        count = 0;
        S = startState;
        B = startState;
        blendStart = DataTypes::RobotState();
        corner = DataTypes::RobotState();
        blendEnd = DataTypes::RobotState();
        blend = 0.0f;
        prevBlend = 0.0f;
        velPrev = 0.0f;
        PathElement* prevElement = nullptr;
        for (int i = 0; i < cmdCount && !cancelRequested.load(); ++i) {
            const CommandTarget& planned = targets[static_cast<std::size_t>(i)];
            const DataTypes::RobotState& target = planned.state;
            const float velCart = planned.velCart;
            const float velJointPercent = planned.velJointPercent;
            const float accPercent = planned.accPercent;
            const float smoothPercent = planned.smoothPercent;

            const float vel = jointMode ? velJointPercent / 100.0f : velCart;
            const float accScale = accPercent / 100.0f;
            prevBlend = blend;
            blend = smoothPercent * (jointMode ? smoothDistJoint : smoothDistCart) / 100.0f;
            // A negative (or NaN) cut would extend both moves past the corner.
            blend = blend > 0.0f ? blend : 0.0f;

            PathElement* blendElement = nullptr;
            Programs::PathElementSpline* cartBlend = nullptr;
            if (i > 0) {
                std::unique_ptr<PathElement> made;
                if (jointMode) {
                    made = std::make_unique<Programs::PathElementSpline6>(cmdIndices[i], successors[i]);
                } else {
                    auto spline = std::make_unique<Programs::PathElementSpline>(cmdIndices[i], successors[i]);
                    cartBlend = spline.get();
                    made = std::move(spline);
                }
                made->SetMotionParameter(jointVel, jointAcc, jointAccInc, cartVel, cartAcc, cartAccInc, oriVel, oriAcc,
                                         oriAccInc);
                made->SetDebugFlag(debug);
                blendElement = made.get();
                chain[count++] = std::move(made);
            }

            std::unique_ptr<PathElement> made;
            if (jointMode) {
                made = std::make_unique<Programs::PathElementJointSet>(cmdIndices[i], successors[i]);
            } else if (planned.circle) {
                made = std::make_unique<Programs::PathElementCircular>(cmdIndices[i], successors[i], planned.circle);
            } else {
                made = std::make_unique<Programs::PathElementLine>(cmdIndices[i], successors[i]);
            }
            made->SetMotionParameter(jointVel, jointAcc, jointAccInc, cartVel, cartAcc, cartAccInc, oriVel, oriAcc,
                                     oriAccInc);
            made->SetDebugFlag(debug);
            PathElement* element = made.get();
            chain[count++] = std::move(made);

            // A move starts from rest after a corner where the path turns back (the blend
            // there is a single point) and comes to rest before one.
            const bool first = i == 0 || stopAt[static_cast<std::size_t>(i - 1)];
            const bool last = i == cmdCount - 1;
            const bool stops = last || stopAt[static_cast<std::size_t>(i)];
            const float velStart = first ? 0.0f : vel;
            const float velEnd = stops ? 0.0f : vel;
            element->Init(target, vel, velStart, velEnd, accScale, 0.0f, 0.0f);
            element->PrepareGeometry(S, first ? 0.0f : prevBlend, stops ? 0.0f : blend, B);

            if (blendElement != nullptr) {
                blendEnd = S;
                const bool circular = prevElement->name == "Circular" || element->name == "Circular";
                if (cartBlend != nullptr && circular) {
                    // Control points on the neighbours' tangents keep the arc's direction.
                    const DataTypes::Vector3 a = blendStart.pose.GetTranslation();
                    const DataTypes::Vector3 b = blendEnd.pose.GetTranslation();
                    const float d = 0.3f * (b - a).Magnitude();
                    corner.pose.SetTranslation(a + prevElement->endDir * d);
                    DataTypes::RobotState corner2 = corner;
                    corner2.pose.SetTranslation(b - element->startDir * d);
                    cartBlend->InitSpline(blendStart, corner, corner2, blendEnd, vel, velPrev, vel, accScale, 0.0f,
                                          0.0f);
                } else {
                    blendElement->InitSpline(blendStart, corner, blendEnd, vel, velPrev, vel, accScale, 0.0f, 0.0f);
                }
            }

            velPrev = vel;
            prevElement = element;
            if (!last) {
                blendStart = B;
                corner = target;
                S = target;
            }
        }
        if (cancelRequested.load()) return false;

        velReached.assign(static_cast<std::size_t>(count), 0.0f);
        for (int k = 0; k < count; ++k) {
            // A blend's table is built once, below, when both neighbours' speeds are known;
            // its GetVel needs no table.
            if (k % 2 == 0) chain[k]->PrepareAcceleration();
            velReached[k] = chain[k]->GetVel();
        }
        // Each blend joins the velocities its neighbours actually reach. A Cartesian path's
        // blends get draft tables until their speeds are settled.
        PrepareBlends(chain, count, velReached, draft, true, jointMode);
        return true;
    };
    if (!build()) return;
    // Each pass stops at least one more corner: the loop ends.
    while (jointMode && UnblendFastCorners(chain, count, stopAt)) {
        if (!build()) return;
    }

    // Every pose of the path is checked before any of it is served: a joint past a soft
    // limit, a point outside the virtual box or out of reach refuses the request here,
    // with the robot still standing, and not in the cycle that would reach it at speed.
    std::vector<SolvedJoints> solved;
    {
        PathLimitCheck check(Kinematic(), jointMode);
        int code = 0;
        try {
            code = check.Run(chain, count, cancelRequested);
        } catch (...) {
            RestartKinematic();
            throw;
        }
        RestartKinematic();
        if (code < 0) return;
        if (code > 0) {
            RefuseTarget(code);
            return;
        }
        if (LimitJointSpeeds(chain, count, check.PeakJointSpeeds(), velReached)) {
            PrepareBlends(chain, count, velReached, draft, false, jointMode);
        }
        // The geometry stays as checked from here on: only the speeds along it change.
        if (!jointMode) solved = SolvedAlong(check.SolvedPoses(), count);
    }
    if (!jointMode) LimitJointAccelerations(chain, count, velReached, solved, draft);
    if (cancelRequested.load()) return;
    // What is served has exact tables.
    PrepareBlends(chain, count, velReached, draft, false, true);
    std::vector<float> endTimes(times.size(), 0.0f);
    float t = 0.0f;
    for (int k = 0; k < count; ++k) {
        t += chain[k]->GetDuration();
        endTimes[k] = t;
    }
    if (debug) TraceChain(chain, count, velReached, endTimes);
    if (cancelRequested.load()) return;

    // Publish: chain, end times and start values first, then the flag (release).
    elements.swap(chain);
    times.swap(endTimes);
    elementCount = count;
    currentElement = 0;
    elementStartTime = 0.0f;
    workState = startState;
    pathAvailable.store(true, std::memory_order_release);
}

void PathGenerator_02Linear::PrepareBlends(std::vector<std::unique_ptr<PathElement>>& chain, int count,
                                           const std::vector<float>& velReached, std::vector<char>& draft,
                                           bool all, bool exact) {
    draft.resize(static_cast<std::size_t>(std::max(count, 0)), 0);
    for (int k = 1; k < count; k += 2) {
        PathElement& blend = *chain[k];
        char& isDraft = draft[static_cast<std::size_t>(k)];
        // A blend whose neighbours' speeds stayed keeps its table (an exact one a draft's).
        const bool changed = blend.velStart != velReached[k - 1] || blend.velEnd != velReached[k + 1];
        if (!all && !changed && !(exact && isDraft)) continue;
        blend.velStart = velReached[k - 1];
        blend.velEnd = velReached[k + 1];
        if (exact) {
            blend.PrepareAcceleration();
        } else {
            blend.PrepareDraft();
        }
        isDraft = exact ? 0 : 1;
    }
}

void PathGenerator_02Linear::RestartKinematic() {
    // The check walked the copy along the path; the cycle starts from the request's start.
    Kinematic().SetJoints(startState.jointSet, false);
}

bool PathGenerator_02Linear::LimitJointSpeeds(std::vector<std::unique_ptr<PathElement>>& chain, int count,
                                              const std::vector<std::array<double, 9>>& peaks,
                                              std::vector<float>& velReached) {
    std::vector<double> factor(static_cast<std::size_t>(count), 1.0);
    std::vector<int> joint(static_cast<std::size_t>(count), -1);
    for (int k = 0; k < count; ++k) {
        for (int j = 0; j < 9; ++j) {
            const double peak = peaks[static_cast<std::size_t>(k)][static_cast<std::size_t>(j)];
            if (!(jointVel[j] > 0.0f) || !(peak > 0.0)) continue;
            const double allowed = kJointSpeedShare * jointVel[j] / peak;
            if (allowed < factor[static_cast<std::size_t>(k)]) {
                factor[static_cast<std::size_t>(k)] = allowed;
                joint[static_cast<std::size_t>(k)] = j;
            }
        }
    }
    // A blend runs at the speeds of the moves on either side of it: those are slowed for it.
    for (int k = 1; k + 1 < count; k += 2) {
        for (int n : {k - 1, k + 1}) {
            if (factor[static_cast<std::size_t>(k)] < factor[static_cast<std::size_t>(n)]) {
                factor[static_cast<std::size_t>(n)] = factor[static_cast<std::size_t>(k)];
                joint[static_cast<std::size_t>(n)] = joint[static_cast<std::size_t>(k)];
            }
        }
    }
    bool slowed = false;
    for (int k = 0; k < count; k += 2) {
        const double f = factor[static_cast<std::size_t>(k)];
        if (f >= 1.0) continue;
        PathElement& element = *chain[k];
        const int j = joint[static_cast<std::size_t>(k)];
        if (!(f >= kMinJointSpeedFactor)) {
            char text[192];
            std::snprintf(text, sizeof text,
                          "command %d refused, joint %d would move faster than %.1f/s even at %.1f%% of "
                          "its speed",
                          element.cmdIndex, j + 1, static_cast<double>(jointVel[j]), kMinJointSpeedFactor * 100.0);
            throw std::runtime_error(text);
        }
        element.LimitSpeed(static_cast<float>(f));
        element.PrepareAcceleration();
        velReached[static_cast<std::size_t>(k)] = element.GetVel();
        LogSingleton::instance()->addFormat("PGLinear: command %d slowed to %.1f%% for joint %d (%.1f/s at most)",
                                            element.cmdIndex, f * 100.0, j + 1, static_cast<double>(jointVel[j]));
        slowed = true;
    }
    return slowed;
}

void PathGenerator_02Linear::JointLoads(std::vector<std::unique_ptr<PathElement>>& chain, int count,
                                        const std::vector<SolvedJoints>* solved, const std::vector<char>& stale,
                                        std::vector<ElementLoad>& loads) {
    const std::size_t n = static_cast<std::size_t>(std::max(count, 0));
    loads.resize(n);
    if (count <= 0) return;
    for (std::size_t k = 0; k < n; ++k) {
        if (stale[k]) loads[k] = ElementLoad();
    }
    // GetPosition keeps per-cycle bookkeeping in the elements: it is put back afterwards, so
    // the cycle finds each element as prepared.
    struct Bookkeeping {
        float lastStep;
        float lastTime;
        int tableCursor;
        float lastJointPos[9];
    };
    std::vector<Bookkeeping> saved;
    if (solved == nullptr) {
        saved.resize(n);
        for (std::size_t k = 0; k < n; ++k) {
            Bookkeeping& b = saved[k];
            b.lastStep = chain[k]->lastStep;
            b.lastTime = chain[k]->lastTime;
            b.tableCursor = chain[k]->tableCursor;
            std::copy(chain[k]->lastJointPos, chain[k]->lastJointPos + 9, b.lastJointPos);
        }
    }
    // Each element's duration, where the tool's path length stands at its start, and the
    // walk's cursors into its table and its solved poses.
    std::vector<float> duration(n);
    std::vector<double> pathBefore(n + 1, 0.0);
    std::vector<int> tableCursor(n, 0);
    std::vector<int> solvedCursor(n, 0);
    float total = 0.0f;
    for (std::size_t k = 0; k < n; ++k) {
        duration[k] = chain[k]->GetDuration();
        total += duration[k];
        double travelled = 0.0;
        int cursor = 0;
        if (solved != nullptr) chain[k]->ParamAtTime(duration[k], cursor, travelled);
        pathBefore[k + 1] = pathBefore[k] + travelled;
    }
    // A stale element's first samples reach back into the element before it.
    std::vector<char> walked(n, 0);
    for (std::size_t k = 0; k < n; ++k) walked[k] = stale[k] || (k + 1 < n && stale[k + 1]);
    // Where a Cartesian element's parameter runs at a constant rate, the joints' accelerations
    // follow from the solved joints' bends alone: that stretch is taken whole, not walked.
    std::vector<PathElement::Steady> steady(n);
    std::vector<char> hasSteady(n, 0);
    std::vector<float> steadyFrom(n, 0.0f);
    std::vector<float> steadyTo(n, 0.0f);
    {
        float start = 0.0f;
        for (std::size_t k = 0; k < n; ++k) {
            if (solved != nullptr && chain[k]->SteadyStretch(steady[k])) {
                hasSteady[k] = 1;
                steadyFrom[k] = start + steady[k].fromMs;
                steadyTo[k] = start + steady[k].toMs;
            }
            start += duration[k];
        }
    }

    DataTypes::RobotState state = startState;
    const double h = kAccelerationWalkMs / 1000.0;
    const double perH2 = 1.0 / (h * h);
    const double per2H = 0.5 / h;
    double q[3][9] = {};
    double s[3] = {};
    // The samples of the element being walked, for the split of its load below.
    struct Sample {
        double speed;  // of the tool along its path
        double accel;  // of the tool along its path
        double acc[9];
        double rate[9];
    };
    std::vector<Sample> samples;
    // Completes element k's load once the walk has left it: its steady stretch, then the
    // split into bend and ramp parts, needed only where a joint runs past its share of its
    // acceleration. The split divides by the tool's speed: only samples at a good share of
    // the element's top speed are clear of the set-points' rounding.
    auto finish = [&](std::size_t k) {
        ElementLoad& load = loads[k];
        double slope[9] = {};
        double bend[9] = {};
        const PathElement::Steady& st = steady[k];
        if (hasSteady[k]) {
            (*solved)[k].Bounds(st.pFrom, st.pTo, nullptr, bend);
            load.speed = std::max(load.speed, st.rate * st.travelPerParam);
            for (std::size_t j = 0; j < 9; ++j) load.peak[j] = std::max(load.peak[j], bend[j] * st.rate * st.rate);
        }
        bool over = false;
        for (int j = 0; j < 9; ++j) over = over || (jointAcc[j] > 0.0f && load.peak[static_cast<std::size_t>(j)] > kJointAccShare * jointAcc[j]);
        if (over && solved != nullptr) {
            // The steady stretch at its constant speed: its bends alone, no ramp.
            const double travel = st.travelPerParam;
            if (hasSteady[k] && st.rate * travel > kStillSpeed && st.rate * travel >= kSplitSpeedShare * load.speed) {
                (*solved)[k].Bounds(st.pFrom, st.pTo, slope, bend);
                for (std::size_t j = 0; j < 9; ++j) {
                    load.slope[j] = std::max(load.slope[j], slope[j] / travel);
                    load.curve[j] = std::max(load.curve[j], bend[j] / (travel * travel));
                }
            }
            for (const Sample& sample : samples) {
                if (!(sample.speed > kStillSpeed) || sample.speed < kSplitSpeedShare * load.speed) continue;
                load.accel = std::max(load.accel, std::fabs(sample.accel));
                const double perSpeed = 1.0 / sample.speed;
                for (std::size_t j = 0; j < 9; ++j) {
                    const double slope = sample.rate[j] * perSpeed;
                    const double curve = (sample.acc[j] - slope * sample.accel) * perSpeed * perSpeed;
                    load.slope[j] = std::max(load.slope[j], std::fabs(slope));
                    load.curve[j] = std::max(load.curve[j], std::fabs(curve));
                }
            }
        }
        samples.clear();
    };
    int have = 0;
    std::size_t element = 0;
    float elementStart = 0.0f;
    const long steps = static_cast<long>(std::ceil(total / kAccelerationWalkMs)) + 1;
    for (long step = 0; step <= steps && !cancelRequested.load(); ++step) {
        const float t = std::min(total, static_cast<float>(step) * kAccelerationWalkMs);
        while (element + 1 < n && t > elementStart + duration[element]) {
            if (stale[element]) finish(element);
            elementStart += duration[element];
            ++element;
        }
        const float margin = 2.0f * kAccelerationWalkMs;
        if (!walked[element] ||
            (hasSteady[element] && t - margin >= steadyFrom[element] && t + margin <= steadyTo[element])) {
            have = 0;
            continue;
        }
        std::copy(q[1], q[1] + 9, q[0]);
        std::copy(q[2], q[2] + 9, q[1]);
        s[0] = s[1];
        s[1] = s[2];
        if (solved != nullptr) {
            // Cartesian: the joints between the poses the check solved, no solve of its own.
            double travelled = 0.0;
            const double p = chain[element]->ParamAtTime(t - elementStart, tableCursor[element], travelled);
            (*solved)[element].At(p, q[2], solvedCursor[element]);
            s[2] = pathBefore[element] + travelled;
        } else {
            chain[element]->GetPosition(t - elementStart, state);
            for (int j = 0; j < 9; ++j) q[2][j] = state.jointSet[j];
            s[2] = 0.0;
        }
        if (++have < 3 || !stale[element]) continue;
        ElementLoad& load = loads[element];
        // Along the tool's path s: a joint's acceleration is q''(s) s'^2 + q'(s) s''.
        Sample sample;
        sample.speed = (s[2] - s[0]) * per2H;
        sample.accel = (s[2] - 2.0 * s[1] + s[0]) * perH2;
        load.speed = std::max(load.speed, sample.speed);
        for (std::size_t j = 0; j < 9; ++j) {
            const double a = (q[2][j] - 2.0 * q[1][j] + q[0][j]) * perH2;
            sample.acc[j] = a;
            sample.rate[j] = (q[2][j] - q[0][j]) * per2H;
            load.peak[j] = std::max(load.peak[j], std::fabs(a));
        }
        samples.push_back(sample);
    }
    if (stale[element]) finish(element);
    for (std::size_t k = 0; k < saved.size(); ++k) {
        const Bookkeeping& b = saved[k];
        chain[k]->lastStep = b.lastStep;
        chain[k]->lastTime = b.lastTime;
        chain[k]->tableCursor = b.tableCursor;
        std::copy(b.lastJointPos, b.lastJointPos + 9, chain[k]->lastJointPos);
    }
}

bool PathGenerator_02Linear::UnblendFastCorners(std::vector<std::unique_ptr<PathElement>>& chain, int count,
                                                std::vector<bool>& stopAt) {
    std::vector<ElementLoad> loads;
    JointLoads(chain, count, nullptr, std::vector<char>(static_cast<std::size_t>(count), 1), loads);
    bool changed = false;
    for (int k = 1; k < count; k += 2) {
        if (stopAt[static_cast<std::size_t>((k - 1) / 2)]) continue;
        // A blend shorter than the walk's steps shows little of its turn in the samples: a
        // joint's change of speed across the blend over its duration is a floor of its peak.
        const auto* spline = dynamic_cast<const Programs::PathElementSpline6*>(chain[k].get());
        const double seconds = spline != nullptr ? spline->duration / 1000.0 : 0.0;
        for (int j = 0; j < 9; ++j) {
            if (!(jointAcc[j] > 0.0f)) continue;
            double peak = loads[static_cast<std::size_t>(k)].peak[static_cast<std::size_t>(j)];
            if (spline != nullptr) {
                const double change = std::fabs(static_cast<double>(spline->velOut[j]) - spline->velIn[j]);
                if (change > 0.0) peak = std::max(peak, seconds > 0.0 ? change / seconds : HUGE_VAL);
            }
            if (peak <= kJointAccShare * jointAcc[j]) continue;
            // The joint comes to rest at the corner and turns there instead.
            stopAt[static_cast<std::size_t>((k - 1) / 2)] = true;
            LogSingleton::instance()->addFormat(
                "PGLinear: corner after command %d not blended, joint %d would accelerate at %.1f/s2 (%.1f at "
                "most)",
                chain[k - 1]->cmdIndex, j + 1, peak, static_cast<double>(jointAcc[j]));
            changed = true;
            break;
        }
    }
    return changed;
}

void PathGenerator_02Linear::SolvedJoints::Assign(const std::vector<PathLimitCheck::Solved>& poses,
                                                  std::size_t& from, int element) {
    param.clear();
    pieces.clear();
    moving = 0;
    const double begin = element;
    const double end = element + 1.0;
    while (from < poses.size() && poses[from].g < begin) ++from;
    // The pose at the element's end is also the next element's first: it is not consumed.
    std::size_t last = from;
    while (last < poses.size() && poses[last].g <= end) ++last;
    const std::size_t first = from;
    from = last > first && poses[last - 1].g == end ? last - 1 : last;
    std::vector<const PathLimitCheck::Solved*> kept;
    for (std::size_t i = first; i < last; ++i) kept.push_back(&poses[i]);
    // The walk's last step before the element's end may be a sliver of the one before it:
    // the joints' rounding would bend the curve there, so the pose before it goes.
    const std::size_t count = kept.size();
    if (count >= 3 && kept[count - 1]->g - kept[count - 2]->g < 0.25 * (kept[count - 2]->g - kept[count - 3]->g)) {
        kept.erase(kept.end() - 2);
    }
    const std::size_t n = kept.size();
    if (n == 0) return;
    for (std::size_t i = 0; i < n; ++i) param.push_back(kept[i]->g - begin);
    auto q = [&kept](std::size_t i, int j) { return static_cast<double>(kept[i]->joints[j]); };
    std::copy(kept[0]->joints, kept[0]->joints + 9, still);
    // Joints that do not move in the element are not interpolated.
    for (int j = 0; j < 9; ++j) {
        for (std::size_t i = 1; i < n; ++i) {
            if (kept[i]->joints[j] != kept[0]->joints[j]) {
                joint[moving++] = j;
                break;
            }
        }
    }
    if (n < 2 || moving == 0) return;
    std::vector<double> h(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        h[i] = param[i + 1] - param[i];
        if (!(h[i] > 0.0)) {
            // Two poses at one place: the element is taken as its first pose.
            moving = 0;
            return;
        }
    }
    // Second derivatives M of a cubic spline through the poses, its ends "not a knot": q is
    // smooth within an element, so its second derivative comes out close between poses.
    // Three poses give one parabola, two a straight line.
    const std::size_t width = static_cast<std::size_t>(moving);
    std::vector<double> bend(n * width, 0.0);
    std::vector<double> slopes((n - 1) * width);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double per = 1.0 / h[i];
        for (std::size_t m = 0; m < width; ++m) {
            const int j = joint[m];
            slopes[i * width + m] = (q(i + 1, j) - q(i, j)) * per;
        }
    }
    auto M = [&bend, width](std::size_t i, int m) -> double& { return bend[i * width + static_cast<std::size_t>(m)]; };
    auto slope = [&slopes, width](std::size_t i, int m) { return slopes[i * width + static_cast<std::size_t>(m)]; };
    if (n == 3) {
        for (int m = 0; m < moving; ++m) {
            const double c = 2.0 * (slope(1, m) - slope(0, m)) / (h[0] + h[1]);
            for (std::size_t i = 0; i < 3; ++i) M(i, m) = c;
        }
    } else if (n > 3) {
        // Rows for M1 .. M(n-2), M0 and M(n-1) folded in; the matrix is the same for every
        // joint, so it is factored once.
        const std::size_t rows = n - 2;
        std::vector<double> lower(rows), diag(rows), upper(rows);
        for (std::size_t r = 0; r < rows; ++r) {
            lower[r] = h[r];
            diag[r] = 2.0 * (h[r] + h[r + 1]);
            upper[r] = h[r + 1];
        }
        diag[0] = (h[0] + h[1]) * (h[0] + 2.0 * h[1]) / h[1];
        upper[0] = (h[1] * h[1] - h[0] * h[0]) / h[1];
        diag[rows - 1] = (h[n - 3] + h[n - 2]) * (2.0 * h[n - 3] + h[n - 2]) / h[n - 3];
        lower[rows - 1] = (h[n - 3] * h[n - 3] - h[n - 2] * h[n - 2]) / h[n - 3];
        std::vector<double> factor(rows, 0.0);
        std::vector<double> perDiag(rows);
        perDiag[0] = 1.0 / diag[0];
        for (std::size_t r = 1; r < rows; ++r) {
            factor[r] = lower[r] * perDiag[r - 1];
            diag[r] -= factor[r] * upper[r - 1];
            perDiag[r] = 1.0 / diag[r];
        }
        const double head = 1.0 / h[1];
        const double tail = 1.0 / h[n - 3];
        std::vector<double> rhs(rows);
        for (int m = 0; m < moving; ++m) {
            for (std::size_t r = 0; r < rows; ++r) rhs[r] = 6.0 * (slope(r + 1, m) - slope(r, m));
            for (std::size_t r = 1; r < rows; ++r) rhs[r] -= factor[r] * rhs[r - 1];
            M(rows, m) = rhs[rows - 1] * perDiag[rows - 1];
            for (std::size_t r = rows - 1; r-- > 0;) M(r + 1, m) = (rhs[r] - upper[r] * M(r + 2, m)) * perDiag[r];
            M(0, m) = ((h[0] + h[1]) * M(1, m) - h[0] * M(2, m)) * head;
            M(n - 1, m) = ((h[n - 2] + h[n - 3]) * M(n - 2, m) - h[n - 2] * M(n - 3, m)) * tail;
        }
    }
    // Each piece as a polynomial in x = p - param[i].
    pieces.resize((n - 1) * width);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double per6h = 1.0 / (6.0 * h[i]);
        for (int m = 0; m < moving; ++m) {
            const double m0 = M(i, m);
            const double m1 = M(i + 1, m);
            Piece& piece = pieces[i * width + static_cast<std::size_t>(m)];
            piece.c0 = q(i, joint[m]);
            piece.c1 = slope(i, m) - h[i] * (2.0 * m0 + m1) * (1.0 / 6.0);
            piece.c2 = 0.5 * m0;
            piece.c3 = (m1 - m0) * per6h;
        }
    }
}

void PathGenerator_02Linear::SolvedJoints::At(double p, double* q, int& cursor) const {
    for (int j = 0; j < 9; ++j) q[j] = still[j];
    const int n = static_cast<int>(param.size());
    if (moving == 0 || n < 2) return;
    const double front = param.front();
    const double back = param.back();
    p = std::min(std::max(p, front), back);
    int k = std::min(std::max(cursor, 0), n - 2);
    while (k > 0 && param[static_cast<std::size_t>(k)] > p) --k;
    while (k + 2 < n && param[static_cast<std::size_t>(k + 1)] < p) ++k;
    cursor = k;
    const double x = p - param[static_cast<std::size_t>(k)];
    const Piece* piece = pieces.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(moving);
    for (int m = 0; m < moving; ++m) {
        q[joint[m]] = piece[m].c0 + x * (piece[m].c1 + x * (piece[m].c2 + x * piece[m].c3));
    }
}

void PathGenerator_02Linear::SolvedJoints::Bounds(double pFrom, double pTo, double* slope, double* bend) const {
    for (int j = 0; j < 9; ++j) {
        if (slope != nullptr) slope[j] = 0.0;
        bend[j] = 0.0;
    }
    const std::size_t n = param.size();
    if (moving == 0 || n < 2 || !(pTo >= pFrom)) return;
    std::size_t i = static_cast<std::size_t>(std::upper_bound(param.begin(), param.end(), pFrom) - param.begin());
    i = i > 0 ? i - 1 : 0;
    for (; i + 1 < n && param[i] <= pTo; ++i) {
        // The piece's part within pFrom .. pTo, in x = p - param[i].
        const double a = std::max(pFrom, param[i]) - param[i];
        const double b = std::min(pTo, param[i + 1]) - param[i];
        if (b < a) continue;
        const Piece* piece = pieces.data() + i * static_cast<std::size_t>(moving);
        for (int m = 0; m < moving; ++m) {
            const Piece& c = piece[m];
            const int j = joint[m];
            // q'' is a line, q' a parabola with its vertex where q'' is 0.
            bend[j] = std::max(bend[j], std::max(std::fabs(2.0 * c.c2 + 6.0 * c.c3 * a), std::fabs(2.0 * c.c2 + 6.0 * c.c3 * b)));
            if (slope == nullptr) continue;
            auto q1 = [&c](double x) { return std::fabs(c.c1 + x * (2.0 * c.c2 + 3.0 * x * c.c3)); };
            double s1 = std::max(q1(a), q1(b));
            if (c.c3 != 0.0) {
                const double vertex = -c.c2 / (3.0 * c.c3);
                if (vertex > a && vertex < b) s1 = std::max(s1, q1(vertex));
            }
            slope[j] = std::max(slope[j], s1);
        }
    }
}

std::vector<PathGenerator_02Linear::SolvedJoints> PathGenerator_02Linear::SolvedAlong(
    const std::vector<PathLimitCheck::Solved>& poses, int count) {
    std::vector<SolvedJoints> along(static_cast<std::size_t>(std::max(count, 0)));
    std::size_t from = 0;
    for (int k = 0; k < count; ++k) along[static_cast<std::size_t>(k)].Assign(poses, from, k);
    return along;
}

void PathGenerator_02Linear::LimitJointAccelerations(std::vector<std::unique_ptr<PathElement>>& chain, int count,
                                                     std::vector<float>& velReached,
                                                     const std::vector<SolvedJoints>& solved,
                                                     std::vector<char>& draft) {
    const std::size_t n = static_cast<std::size_t>(count);
    std::vector<ElementLoad> loads(n);
    // Elements whose timing (or whose predecessor's) changed since their loads were taken:
    // all at first, then those around an eased element. The others keep their loads.
    std::vector<char> stale(n, 1);
    // What each command keeps of its speed and acceleration, over all passes, and the joint
    // that called for it: told in one line per request.
    std::vector<double> speedKept(n, 1.0);
    std::vector<double> accKept(n, 1.0);
    std::vector<int> easedFor(n, -1);
    for (int pass = 0; pass < kAccelerationPasses && !cancelRequested.load(); ++pass) {
        JointLoads(chain, count, &solved, stale, loads);
        if (cancelRequested.load()) break;
        // Per element: the share of its speed squared and of its acceleration it may keep.
        std::vector<double> speed2(n, 1.0);
        std::vector<double> accel(n, 1.0);
        std::vector<int> joint(n, -1);
        for (int k = 0; k < count; ++k) {
            const std::size_t kk = static_cast<std::size_t>(k);
            const ElementLoad& load = loads[kk];
            for (int j = 0; j < 9; ++j) {
                const std::size_t jj = static_cast<std::size_t>(j);
                const double limit = kJointAccShare * jointAcc[j];
                if (!(jointAcc[j] > 0.0f) || !(load.peak[jj] > limit)) continue;
                // Eased a little below the limit, so the neighbours' changes that come with it
                // seldom call for another pass.
                const double aim = kEaseAim * limit;
                // The part the path's bends give (with the square of the speed) and the part
                // the speed profile gives (with its acceleration).
                const double bend = load.curve[jj] * load.speed * load.speed;
                const double ramp = load.slope[jj] * load.accel;
                double fv = aim / load.peak[jj];
                double fa = fv;
                if (k % 2 == 0 && bend + ramp > aim) {
                    if (ramp <= 0.5 * aim) {
                        fa = 1.0;
                        fv = (aim - ramp) / bend;
                    } else if (bend <= 0.5 * aim) {
                        fv = 1.0;
                        fa = (aim - bend) / ramp;
                    } else {
                        fv = 0.5 * aim / bend;
                        fa = 0.5 * aim / ramp;
                    }
                } else if (k % 2 == 1) {
                    // A blend's speed change comes with its speed as well: speed only.
                    fa = 1.0;
                }
                if (fv < speed2[kk] || fa < accel[kk]) joint[kk] = j;
                speed2[kk] = std::min(speed2[kk], fv);
                accel[kk] = std::min(accel[kk], fa);
            }
        }
        // A blend runs at its neighbours' speeds: they are slowed for it.
        for (int k = 1; k + 1 < count; k += 2) {
            for (int m : {k - 1, k + 1}) {
                const std::size_t kk = static_cast<std::size_t>(k);
                const std::size_t mm = static_cast<std::size_t>(m);
                if (speed2[kk] < speed2[mm]) {
                    speed2[mm] = speed2[kk];
                    joint[mm] = joint[kk];
                }
            }
        }
        std::fill(stale.begin(), stale.end(), 0);
        bool slowed = false;
        for (int k = 0; k < count; k += 2) {
            const std::size_t kk = static_cast<std::size_t>(k);
            const double fv = std::max(speed2[kk], kMinJointSpeedFactor);
            const double fa = std::max(accel[kk], kMinJointSpeedFactor);
            if (fv >= 1.0 && fa >= 1.0) continue;
            PathElement& element = *chain[k];
            if (fv < 1.0) element.LimitSpeed(static_cast<float>(std::sqrt(fv)));
            if (fa < 1.0) element.LimitAcceleration(static_cast<float>(fa));
            element.PrepareAcceleration();
            velReached[kk] = element.GetVel();
            speedKept[kk] *= std::sqrt(fv);
            accKept[kk] *= fa;
            easedFor[kk] = joint[kk];
            slowed = true;
            // The element, the blends beside it (their speeds change) and what follows them.
            for (int m = k - 1; m <= k + 2; ++m) {
                if (m >= 0 && m < count) stale[static_cast<std::size_t>(m)] = 1;
            }
        }
        if (!slowed) break;
        // The eased elements' blends are settled now: they, and every other draft, become
        // exact before the next pass looks at them.
        PrepareBlends(chain, count, velReached, draft, false, true);
    }
    if (cancelRequested.load()) return;
    int eased = 0;
    std::size_t most = 0;
    for (std::size_t k = 0; k < n; k += 2) {
        if (!(speedKept[k] < 1.0 || accKept[k] < 1.0)) continue;
        if (eased++ == 0 || speedKept[k] * accKept[k] < speedKept[most] * accKept[most]) most = k;
    }
    if (eased > 0) {
        const int j = std::max(easedFor[most], 0);
        LogSingleton::instance()->addFormat(
            "PGLinear: %d of %d commands eased for the joints' accelerations, command %d the most: to %.1f%% of its "
            "speed and %.1f%% of its acceleration for joint %d (%.1f/s2 at most)",
            eased, (count + 1) / 2, chain[most]->cmdIndex, speedKept[most] * 100.0, accKept[most] * 100.0, j + 1,
            static_cast<double>(jointAcc[j]));
    }
}

void PathGenerator_02Linear::TraceChain(const std::vector<std::unique_ptr<PathElement>>& chain, int count,
                                        const std::vector<float>& velReached,
                                        const std::vector<float>& endTimes) const {
    LogSingleton* log = LogSingleton::instance();
    std::string line = "Velocities reached:";
    for (int k = 0; k < count; ++k) line += " " + std::to_string(velReached[k]);
    log->add(line);
    for (int k = 0; k < count; ++k) {
        log->addFormat("Preparing %s Element %i: finished at t=%f", chain[k]->name.c_str(), k,
                       static_cast<double>(endTimes[k]));
        log->addFormat("                           %s", chain[k]->ToString().c_str());
    }
    log->add("");
}

int PathGenerator_02Linear::GetJointPosition(std::int64_t tUs, float* joints, int* cmdIndex) {
    if (elementCount == 0) {
        // Nothing published: hold the start joints.
        for (int j = 0; j < nJoints; ++j) joints[j] = startState.jointSet[j];
        return -1;
    }
    if (currentElement >= elementCount) {
        // Called again after the end: hold the end point and name the successor again.
        const PathElement& lastElement = *elements[elementCount - 1];
        for (int j = 0; j < nJoints; ++j) joints[j] = workState.jointSet[j];
        *cmdIndex = lastElement.cmdIndex;
        return lastElement.nextCmdIndex;
    }
    // The element time is taken in double before it narrows to float, so a path of hours
    // keeps sub-millisecond steps within its later elements.
    const float tElementMs = static_cast<float>(static_cast<double>(tUs) / 1000.0 - static_cast<double>(elementStartTime));
    PathElement& element = *elements[currentElement];
    *cmdIndex = element.cmdIndex;
    const int r = element.GetPosition(tElementMs, workState);
    if (!JointMode()) {
        RobotKinematic& kin = Kinematic();
        kin.SetPosition(workState.pose, workState.jointSet);
        kin.GetJoints(workState.jointSet);
    }
    for (int j = 0; j < nJoints; ++j) joints[j] = workState.jointSet[j];
    if (r == 0) {
        elementStartTime = times[currentElement];
        ++currentElement;
        if (currentElement >= elementCount) {
            if (debug) {
                LogSingleton::instance()->addFormat("PGLinear: path finished, successor %d", element.nextCmdIndex);
            }
            return element.nextCmdIndex;
        }
    }
    return -1;
}
