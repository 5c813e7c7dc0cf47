// Each facet of the controller port is served whole by its own service, and the port is only
// their composition: a service stands alone as its facet, and the port is every facet once.

#include "control/commands/ControllerServices.h"

#include <type_traits>

namespace {

using namespace Control;

template <class Service, class Facet>
constexpr bool ServesWhole() {
    return std::is_base_of<Facet, Service>::value && !std::is_abstract<Service>::value;
}

static_assert(ServesWhole<StatusService, RobotStatus>(), "status");
static_assert(ServesWhole<DriveService, DriveCommands>(), "drives");
static_assert(ServesWhole<MotionService, MotionCommands>(), "motion");
static_assert(ServesWhole<ProgramService, ProgramCommands>(), "programs");
static_assert(ServesWhole<IoService, IoCommands>(), "I/O");
static_assert(ServesWhole<EM67Service, EM67Commands>(), "EM67");
static_assert(ServesWhole<ConfigurationService, RobotConfiguration>(), "configuration");
static_assert(ServesWhole<VariableService, ProgramVariables>(), "variables");
static_assert(ServesWhole<EventService, ControllerEvents>(), "events");

// One facet subobject each (the facets are virtual bases), so the port converts to every one.
template <class... Facets>
constexpr bool ConvertsToEach() {
    return (std::is_convertible<ControllerServices&, Facets&>::value && ...);
}
static_assert(ConvertsToEach<ControllerPort, RobotStatus, DriveCommands, MotionCommands, ProgramCommands, IoCommands,
                             EM67Commands, RobotConfiguration, ProgramVariables, ControllerEvents>(),
              "the port is every facet once");
static_assert(!std::is_abstract<ControllerServices>::value, "the services' overrides are the port's");

}  // namespace
