/*
 * Checks the CANopen status lines that Application::LogCANopenDrives writes. The test fills three
 * drive records of a HardwareProtocolCANopen built without a bus, captures the log and matches
 * whole lines: first with all three profiles agreeing, then with one drive's actual profile
 * changed.
 */
#include "control/application/Application.h"
#include "hardware/HardwareProtocolCANopen.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

namespace {

// The statistics read the drives' words and profiles as the bus left them; the test plays
// the bus by writing the shared fields directly.
Hardware::CANopenRecordData& Record(Hardware::HardwareProtocolCANopen& canopen, int k) {
    // The const_cast is what lets the test write through an accessor that hands out a const
    // record.
    return const_cast<Hardware::CANopenRecordData&>(canopen.GetCANopenData(k));
}

TEST(AppStatistics, CANopenLinesShowWordsAndFlagAProfileMismatch) {
    Hardware::HardwareProtocolCANopen canopen(nullptr, Hardware::CANopenProfileCSP);
    for (int k = 0; k < 3; ++k) {
        Record(canopen, k).requestedProfile = Hardware::CANopenProfileCSP;
        Record(canopen, k).actualProfile = Hardware::CANopenProfileCSP;
        // For k = 0, 1, 2 this gives control words 0xF, 0x10, 0x11 and status words 0x1237,
        // 0x1238, 0x1239, the hex values expected below.
        Record(canopen, k).lastControlword = static_cast<std::uint16_t>(0xF + k);
        Record(canopen, k).statusword = static_cast<std::uint16_t>(0x1237 + k);
    }
    {
        TestSupport::LogCapture log;
        Application::LogCANopenDrives(canopen, 3);
        // The word line lists six drives even though the count passed is 3; the three records the
        // test never touched print as 0.
        EXPECT_TRUE(log.Contains("CANopen: ctrlword hex: F 10 11 0 0 0, statusword hex: 1237 1238 1239 0 0 0"));
        EXPECT_TRUE(log.Contains("CANopen profiles: A1: CSP, A2: CSP, A3: CSP"));
    }
    // Only A2's actual profile now differs from its requested CSP, so only A2 carries the "(!)"
    // mark and the heading gains "(MISMATCH!)".
    Record(canopen, 1).actualProfile = Hardware::CANopenProfilePosition;
    TestSupport::LogCapture log;
    Application::LogCANopenDrives(canopen, 3);
    EXPECT_TRUE(log.Contains("CANopen profiles (MISMATCH!): A1: CSP, A2: Position (!), A3: CSP"));
}

}  // namespace
