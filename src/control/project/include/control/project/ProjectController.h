#pragma once

// What the project reader needs of the controller: the robot it names (velocity setting,
// robot file, home position, virtual box), the program run settings it writes back, the
// external-axis slots, the I/O modules, the outputs' target states and the PLC interface
// with its triggers. The controller implements it; the reader sees no more of it.

#include <string>

class ExternalAxes;
class OutputTargets;
class PLCTriggerList;
class IPO;
class RobotKinematic;
struct PLCInterfaceNumbers;

namespace Hardware {
class HardwareProtocol;
}

namespace ProjectLinks {

class Controller {
public:
    virtual ~Controller() = default;

    // --- The robot ---
    // The drive supply variant of the project's robot entry.
    virtual int GetVelocitySetting() const = 0;
    virtual void SetVelocitySetting(int setting) = 0;
    // Reads the robot file (robotFile below Data/Robots/) and builds the kinematic and the
    // protocol it names.
    virtual void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFile) = 0;
    virtual void SetHomePos(double* joints) = 0;
    // Null before Init.
    virtual RobotKinematic* GetKinematic() const = 0;
    virtual Hardware::HardwareProtocol* GetHardware() const = 0;

    // --- The programs: start program, logic program, override, stop on error ---
    virtual IPO& GetMainInterpreter() = 0;
    virtual IPO& GetLogicInterpreter() = 0;
    virtual float GetOverride() const = 0;

    // --- External axes and I/O modules ---
    virtual ExternalAxes& AxisSlots() = 0;
    virtual void InitExternalJoints() = 0;
    virtual void InitDIOModule(int id) = 0;
    // Once every module has its CAN ID; false (logged) when two share one.
    virtual bool CheckCanIds() = 0;

    // --- Outputs and the PLC interface ---
    virtual OutputTargets& TargetStates() = 0;
    virtual void SetPLCInterfaceSettings(const PLCInterfaceNumbers& settings) = 0;
    virtual PLCTriggerList& Triggers() = 0;
};

}  // namespace ProjectLinks
