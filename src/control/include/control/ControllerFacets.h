#pragma once

// The controller's facets a server reaches, each on its own: a server and its handlers
// name the ones they use, and a test hands over only the ones it fakes. A null facet is a
// part of the robot the server does not have (the HVP server: the keywords that need it
// are malformed, the telegrams that read it carry their defaults).

#include "control/ControllerPort.h"

#include <type_traits>

namespace Control {

struct ControllerFacets {
    RobotStatus* status = nullptr;
    DriveCommands* drives = nullptr;
    MotionCommands* motion = nullptr;
    ProgramCommands* programs = nullptr;
    IoCommands* io = nullptr;
    RobotConfiguration* config = nullptr;
    ProgramVariables* variables = nullptr;
    ControllerEvents* events = nullptr;

    ControllerFacets() = default;
    // Every facet of a whole port (the application's wiring); null: no robot at all.
    ControllerFacets(ControllerPort* port) {  // NOLINT(google-explicit-constructor)
        if (port != nullptr) *this = Of(*port);
    }

    // The facets an object implements (a whole port, or a fake of some facets).
    template <class Controller>
    static ControllerFacets Of(Controller& controller) {
        ControllerFacets facets;
        if constexpr (std::is_base_of_v<RobotStatus, Controller>) facets.status = &controller;
        if constexpr (std::is_base_of_v<DriveCommands, Controller>) facets.drives = &controller;
        if constexpr (std::is_base_of_v<MotionCommands, Controller>) facets.motion = &controller;
        if constexpr (std::is_base_of_v<ProgramCommands, Controller>) facets.programs = &controller;
        if constexpr (std::is_base_of_v<IoCommands, Controller>) facets.io = &controller;
        if constexpr (std::is_base_of_v<RobotConfiguration, Controller>) facets.config = &controller;
        if constexpr (std::is_base_of_v<ProgramVariables, Controller>) facets.variables = &controller;
        if constexpr (std::is_base_of_v<ControllerEvents, Controller>) facets.events = &controller;
        return facets;
    }
};

}  // namespace Control
