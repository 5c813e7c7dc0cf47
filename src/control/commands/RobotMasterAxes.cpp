// RobotMaster: the home position and the kinematic's joint limits and
// virtual box. The kinematic is the loop's: it changes under a hold.
#include "RobotMasterCommands.h"

#include "core/LogSingleton.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>

using namespace RobotMasterCommands;

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

}  // namespace

// ---------------------------------------------------------------- home position

void RobotMaster::SetHomePos(double* joints) {
    for (int i = 0; i < kNrJoints; ++i) {
        // The set-points are floats: a larger double would become an infinite set-point,
        // which passes the kinematic's NaN check on its way to the drives.
        if (!std::isfinite(joints[i]) || std::fabs(joints[i]) > std::numeric_limits<float>::max()) {
            Log()->addError("RobotMaster: home position is not a number, ignored");
            return;
        }
    }
    CommandLock lock(*this);
    if (!core.Devices().kinematic) return;
    // The kinematic and the set-points are the loop's: change them while it is held.
    CommandHold hold(*this, 0, 0);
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
                                 TranslateKinError(code).c_str());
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

std::array<double, RobotMaster::kNrJoints> RobotMaster::GetHomePos() {
    CommandLock lock(*this);
    std::array<double, kNrJoints> home{};
    std::copy(std::begin(homePosition), std::end(homePosition), home.begin());
    return home;
}

// ---------------------------------------------------------------- limits and virtual box

namespace {

// Changes the loop's kinematic under the command lock and an acknowledged hold.
template <typename Change>
void ChangeKinematicHeld(RobotMaster& master, const char* what, Change change) {
    CommandLock lock(master);
    if (master.Core().Devices().kinematic.get() == nullptr) return;
    CommandHold hold(master, 0, 0);
    if (!hold.Acknowledged()) {
        Log()->addError(std::string("RobotMaster: ") + what + " not changed, the robot loop did not pause");
        return;
    }
    change(*master.Core().Devices().kinematic.get());
}

}  // namespace

void RobotMaster::SetJointLimits(const float (*minMax)[2]) {
    ChangeKinematicHeld(*this, "joint limits", [&](RobotKinematic& k) { k.SetMinMaxValues(minMax); });
}

void RobotMaster::SetVirtualBox(bool active, const DataTypes::Vector3& min, const DataTypes::Vector3& max) {
    ChangeKinematicHeld(*this, "virtual box", [&](RobotKinematic& k) { k.SetVirtualBox(active, min, max); });
}
