// The robot's joint limits: taken from the kinematic and the external axes at start-up, and
// the kinematic's limits, virtual box and home position changed under a hold of the loop.
#include "control/commands/JointLimitCommands.h"

#include "control/commands/RobotMaster.h"
#include "core/LogSingleton.h"
#include "kinematics/KinematicErrorTexts.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>
#include <limits>
#include <string>

static_assert(JointLimitCommands::kNrJoints == RobotMaster::kNrJoints, "one joint count");

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

}  // namespace

// ---------------------------------------------------------------- limits from start-up

double JointLimitCommands::GetJointMaxVelocity(int joint) const {
    return joint >= 0 && joint < kNrJoints ? core.Config().jointMaxVelocity[joint] : 0.0;
}

void JointLimitCommands::SyncJointVelData() {
    if (!core.Devices().kinematic) return;
    // The accelerations stay the kinematic's and the slots' own: the planners read them there.
    for (int j = 0; j < kNrJoints; ++j) {
        core.Config().jointMaxVelocity[j] = core.Devices().kinematic->jointMaxVelocity[j];
    }
    const ExternalAxisSlots slots = core.AxisSlots().Slots();
    for (int e = 0; e < RobotMaster::kNrExternalAxes; ++e) {
        if (!slots.defined[e]) continue;
        core.Config().jointMaxVelocity[6 + e] = slots.axes[e].VelMax;
    }
    // The interpreters take the kinematic's own arrays, not the external-axis values.
    for (IPO* ipo : {&core.Interpreters().mainIpo, &core.Interpreters().logicIpo, &core.Interpreters().moveToIpo}) {
        ipo->InitJointMaxValues(core.Devices().kinematic->jointMaxVelocity, core.Devices().kinematic->jointMaxAcceleration,
                                core.Devices().kinematic->jointMaxAccelerationInc,
                                static_cast<float>(core.Devices().kinematic->VelTrans),
                                static_cast<float>(core.Devices().kinematic->AccLin),
                                static_cast<float>(core.Devices().kinematic->AccLinInc), core.Devices().kinematic->VelOri,
                                core.Devices().kinematic->AccOri, core.Devices().kinematic->AccOriInc);
    }
}

// ---------------------------------------------------------------- home position

void JointLimitCommands::SetHomePos(double* joints) {
    for (int i = 0; i < kNrJoints; ++i) {
        // The set-points are floats: a larger double would become an infinite set-point,
        // which passes the kinematic's NaN check on its way to the drives.
        if (!std::isfinite(joints[i]) || std::fabs(joints[i]) > std::numeric_limits<float>::max()) {
            Log()->addError("RobotMaster: home position is not a number, ignored");
            return;
        }
    }
    CommandLock lock(commandMutex, core);
    if (!core.Devices().kinematic) return;
    // The kinematic and the set-points are the loop's: change them while it is held.
    HoldScope hold(core.Holds(), 0, 0);
    hold.WithLiveEdit(
        [&](const LiveEditToken& edit) {
            // Only the set-points and the pose are computed here; the rest of the live state stays
            // the loop's (it updates a few fields even in held cycles).
            DataTypes::RobotState work;
            for (int i = 0; i < kNrJoints; ++i) {
                homePosition[i] = joints[i];
                core.Devices().kinematic->currentJoints[i] = static_cast<float>(joints[i]);
                work.jointSet[i] = static_cast<float>(joints[i]);
            }
            try {
                core.Devices().kinematic->SetJoints(work.jointSet, false);
            } catch (int code) {
                Log()->addFormat("Error: Could not set joints during SetHomePos, error code %d: %s", code,
                                 KinematicErrorText(code).c_str());
            } catch (const std::exception& e) {
                Log()->addFormat("Error: Could not set joints during SetHomePos: %s", e.what());
            }
            core.Devices().kinematic->GetPosition(&work);
            work.UpdateABC();
            core.Devices().kinematic->KinAdaptorToInternalFormat(work.jointSet, &work.pose(2, 3));
            core.Exchange().EditLive(edit, [&](DataTypes::RobotState& live) {
                std::copy(std::begin(work.jointSet), std::end(work.jointSet), std::begin(live.jointSet));
                live.pose = work.pose;
                live.A = work.A;
                live.B = work.B;
                live.C = work.C;
            });
        },
        [] { Log()->addError("RobotMaster: home position not applied, robot loop busy"); });
}

std::array<double, JointLimitCommands::kNrJoints> JointLimitCommands::GetHomePos() {
    CommandLock lock(commandMutex, core);
    std::array<double, kNrJoints> home{};
    std::copy(std::begin(homePosition), std::end(homePosition), home.begin());
    return home;
}

// ---------------------------------------------------------------- limits and virtual box

template <typename Change>
void JointLimitCommands::ChangeKinematicHeld(const char* what, Change change) {
    CommandLock lock(commandMutex, core);
    if (core.Devices().kinematic.get() == nullptr) return;
    HoldScope hold(core.Holds(), 0, 0);
    if (!hold.Acknowledged()) {
        Log()->addError(std::string("RobotMaster: ") + what + " not changed, the robot loop did not pause");
        return;
    }
    change(*core.Devices().kinematic.get());
}

void JointLimitCommands::SetJointLimits(const float (*minMax)[2]) {
    ChangeKinematicHeld("joint limits", [&](RobotKinematic& k) { k.SetMinMaxValues(minMax); });
}

void JointLimitCommands::SetVirtualBox(bool active, const DataTypes::Vector3& min, const DataTypes::Vector3& max) {
    ChangeKinematicHeld("virtual box", [&](RobotKinematic& k) { k.SetVirtualBox(active, min, max); });
}
