#pragma once

// The Modbus server's controller in the map and server tests: recording fakes of the facets
// it uses only (no configuration, no event receivers).

#include "fieldbus/ModbusServer.h"
#include "testsupport/RecordingPort.h"

namespace ModbusTest {

class RecordingFacets : public virtual TestSupport::RecordingDrives,
                        public virtual TestSupport::RecordingMotion,
                        public virtual TestSupport::RecordingPrograms,
                        public virtual TestSupport::RecordingIo,
                        public virtual TestSupport::RecordingVariables {
public:
    Modbus::Controller Facets() { return Modbus::Controller(*this); }
};

}  // namespace ModbusTest
