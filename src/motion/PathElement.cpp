/*
 * Base path element: it keeps the nine-axis joint limits along with the Cartesian and orientation
 * limits. Its remaining methods are do-nothing defaults: no state, parameter 0, no steady stretch,
 * a full parameter step, and no speed or acceleration limiting.
 */
#include "motion/PathElement.h"

namespace Programs {

// All three joint arrays are read for nine entries each, so each must hold at least nine values.
void PathElement::SetMotionParameter(float* jointVel_, float* jointAcc_, float* jointAccInc_, float cartVel_,
                                     float cartAcc_, float cartAccInc_, float oriVel_, float oriAcc_,
                                     float oriAccInc_) {
    for (int i = 0; i < 9; ++i) {
        jointVel[i] = jointVel_[i];
        jointAcc[i] = jointAcc_[i];
        jointAccInc[i] = jointAccInc_[i];
    }
    cartVel = cartVel_;
    cartAcc = cartAcc_;
    cartAccInc = cartAccInc_;
    oriVel = oriVel_;
    oriAcc = oriAcc_;
    oriAccInc = oriAccInc_;
}

void PathElement::StateAt(double, DataTypes::RobotState&) const {}

double PathElement::ParamAtTime(float, int&, double& travelled) const {
    travelled = 0.0;
    return 0.0;
}

bool PathElement::SteadyStretch(Steady&) const { return false; }

double PathElement::ParamRate(double, double) const { return 0.0; }

// Returning 1 lets a caller cover the whole parameter range in a single step.
double PathElement::MaxParamStep(double, double) const { return 1.0; }

void PathElement::LimitSpeed(float) {}

void PathElement::LimitAcceleration(float) {}

// Keeps the nine joint values of state.
void PathElement::SetLastJointPos(const DataTypes::RobotState& state) {
    for (int i = 0; i < 9; ++i) {
        lastJointPos[i] = state.jointSet[i];
    }
}

}  // namespace Programs
