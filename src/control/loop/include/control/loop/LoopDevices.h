#pragma once

// The devices the loop drives. Owned together so their order of destruction is one place's
// concern: the kinematic comes first, so the protocol, which points to it, goes first.
// The protocol and the kinematic may be replaced, only while the loop is held.

#include "control/em67/StateMachineSGM.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/RobotKinematic.h"
#include "motion/JogAccelControlCart.h"
#include "motion/JogAccelControlJoint.h"

#include <atomic>
#include <memory>

struct LoopDevices {
    std::unique_ptr<RobotKinematic> kinematic;
    std::unique_ptr<Hardware::HardwareProtocol> hardware;
    // EM67 state machine, run by the loop while active.
    TalvoStateMachine::StateMachineSGM stateMachine;
    std::atomic<bool> stateMachineActive{false};
    // Jog ramps (the loop's; commands reset them only under an acknowledged hold, else
    // they ask the loop to).
    JogAccelControlJoint jogRampJoint;
    JogAccelControlCart jogRampCart;
};
