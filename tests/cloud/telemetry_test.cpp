// Telemetry texts: the hardware status wording, the collected fields from the controller's
// hardware status, the main interpreter's reader copies and the counters (on a recording
// controller port), and set comparison.

#include "cloud/TelemetryData.h"
#include "core/LogSingleton.h"
#include "testsupport/RecordingStatus.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Each TEST_F gets a fresh recording port, so fields set on it in one test do not carry into the
// next; the tests set its fields and then call CollectData.
class TelemetryTest : public ::testing::Test {
protected:
    TestSupport::RecordingStatus port;  // the cloud link reads the robot only
};

}  // namespace

// Input patterns and their expected outputs. "_MNE_LAG" shows that two rows can match one text,
// with their outputs joined with no separator. Text that no row matches, including one holding the
// regex characters "." and "*", comes back unchanged, and empty input stays empty.
TEST(TranslateHwError, RowsApplyInOrder) {
    const std::pair<const char*, const char*> cases[] = {
        {"Status: not connected", "Bus not connected"},
        {"NotConnected", "Bus not connected"},
        {"Not_Connected", "Bus not connected"},
        {"_MNE", "Motors not enabled"},
        {"_MNE_LAG", "Motors not enabledPosition lag"},
        {"No_Error", "No error"},
        {"no error", "No error"},
        {"Ctrl Running", "Ctrl running"},
        {"Remote_disconnected", "Remote disconnected"},
        {"COM", "Comm. watchdog"},
        {"comm watch dog", "Comm. watchdog"},
        {"BOWD", "Brown out/Watchdog"},
        {"VLAG", "Velocity lag"},
        {"velLag", "Velocity lag"},
        {"position lag", "Position lag"},
        {"ENC", "Encoder error"},
        {"OC", "Overcurrent"},
        {"over current", "Overcurrent"},
        {"CAN", "CAN error"},
        {"BUS", "Bus dead"},
        {"DEAD", "Module dead"},
        {"module dead", "Module dead"},
        {"motor not enabled", "Motors not enabled"},
        {"", ""},
        {"operation enabled (a.b*c)", "operation enabled (a.b*c)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // SCOPED_TRACE names the input, so a failed expectation shows which row broke.
        EXPECT_EQ(Cloud::TranslateHwError(c.first), c.second);
    }
}

TEST(TranslateHwError, ReplaceTakesRegularExpressions) {
    // The pattern is a regular expression and every match is replaced: "[0-9]+" matches "1" and
    // "22", giving "a#b#c". With no match, the input is returned unchanged.
    EXPECT_EQ(Cloud::Replace("a1b22c", "[0-9]+", "#"), "a#b#c");
    EXPECT_EQ(Cloud::Replace("no match", "xyz", "!"), "no match");
}

// ErrorString is the raw code passed through. ErrorCodes joins one entry per robot, gripper and
// external module with "-": in the first case 3+0+0 gives three entries, so the fourth (I/O) entry
// "io" is left out. Empty and "na" entries both read "n/a".
TEST_F(TelemetryTest, HardwareFields) {
    struct Case {
        const char* name;
        std::string text, code;
        std::vector<std::string> modules;
        int robot, gripper, external, dio;
        std::vector<float> temperatures;
        const char* lastMessage;
        const char* errorCodes;
        // There are always sixteen values, with missing ones as 0. Each keeps three significant
        // digits: 23.456 becomes "23.5", 1234.5 becomes "1.23e+03" and -12.25 becomes "-12.2".
        const char* temperaturesText;
    };
    const Case cases[] = {
        {"three modules and an I/O module", "Status: not connected", "NotConnected", {"", "na", "ENC", "io"}, 3, 0, 0, 1,
         {23.456f, 100.0f, 0.5f}, "Bus not connected", "n/a-n/a-ENC", "23.5 100 0.5 0 0 0 0 0 0 0 0 0 0 0 0 0"},
        {"no modules", "no error", "NoError", {}, 0, 0, 0, 0, {}, "No error", "",
         "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0"},
        {"gripper and external axis count", "_MNE_LAG", "MNE", {"a", "b", "c", "d"}, 2, 1, 1, 0,
         {-12.25f, 1234.5f}, "Motors not enabledPosition lag", "a-b-c-d", "-12.2 1.23e+03 0 0 0 0 0 0 0 0 0 0 0 0 0 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        port.hardwareText = c.text;
        port.hardwareCode = c.code;
        port.moduleErrors = c.modules;
        port.temperatures = c.temperatures;
        // The platform count is kept at 0 in every case.
        port.SetRoles(c.robot, c.gripper, c.external, 0, c.dio);
        Cloud::TelemetryData data;
        data.CollectData(&port);
        EXPECT_EQ(data.LastMessage, c.lastMessage);
        EXPECT_EQ(data.ErrorString, c.code);
        EXPECT_EQ(data.ErrorCodes, c.errorCodes);
        EXPECT_EQ(data.TemperaturesPCB, c.temperaturesText);
    }
}

// With nothing loaded, the command text still has its full form and both names are empty.
TEST_F(TelemetryTest, ProgramFieldsFromTheMainInterpreter) {
    Cloud::TelemetryData none;
    none.CollectData(&port);
    EXPECT_EQ(none.CurrentCommand, "Cmd 0 of 0 in Prog 0");
    EXPECT_EQ(none.ProgramRunning, "");
    EXPECT_EQ(none.SubPrograms, "");

    // A main program with two sub-programs, as the port reads a loaded one (the reading
    // itself is the port's test).
    Control::InterpreterInfo& ipo = port.main;
    ipo.loaded = true;
    ipo.loadedName = "cell/main.xml";
    // The first name is the main program; SubPrograms joins the rest with ";".
    ipo.programNames = {"cell/main.xml", "cell/subA.xml", "cell/subB.xml"};
    ipo.programCount = 3;
    ipo.activeCommandCount = 3;

    Cloud::TelemetryData loaded;
    loaded.CollectData(&port);
    EXPECT_EQ(loaded.ProgramRunning, "main.xml");
    EXPECT_EQ(loaded.SubPrograms, ipo.programNames[1] + ";" + ipo.programNames[2]);
    // The text reads as "Cmd currentPoint+1 of activeCommandCount in Prog activeProgram", so a
    // fresh point of 0 shows as "Cmd 0"? No: with currentPoint still 0 the first number reads 0
    // here.
    EXPECT_EQ(loaded.CurrentCommand, "Cmd 0 of 3 in Prog 0");

    // A point inside the second program; an active index past the list counts no commands.
    ipo.activeProgram = 1;
    // Point 1 is shown as "Cmd 2": the shown number is one more than the point index.
    ipo.currentPoint = 1;
    ipo.activeCommandCount = 2;
    loaded.CollectData(&port);
    EXPECT_EQ(loaded.CurrentCommand, "Cmd 2 of 2 in Prog 1");
    // The index 7 is reported as given, even though only three programs exist.
    ipo.activeProgram = 7;
    ipo.activeCommandCount = 0;
    loaded.CollectData(&port);
    EXPECT_EQ(loaded.CurrentCommand, "Cmd 2 of 0 in Prog 7");
}

TEST_F(TelemetryTest, ProgramNameKeepsOnlyItsLastComponent) {
    // Backslash and slash both end a path component, in any mix.
    for (const char* name : {"dir\\inner\\back.xml", "dir/inner\\back.xml", "dir\\inner/back.xml"}) {
        SCOPED_TRACE(name);
        port.main.loaded = true;
        port.main.loadedName = name;
        Cloud::TelemetryData data;
        data.CollectData(&port);
        EXPECT_EQ(data.ProgramRunning, "back.xml");
    }
}

TEST_F(TelemetryTest, StatisticsAreTheCounters) {
    LogSingleton* log = LogSingleton::instance();
    // Adding 3 makes the program-start counter non-zero, so the second check cannot pass on two
    // default "0" texts.
    log->IncreaseSystemVariables(SV_ProgramStarts, 3);
    Cloud::TelemetryData data;
    data.CollectData(&port);
    EXPECT_EQ(data.ProgramStarts, std::to_string(log->GetSystemVar(SV_ProgramStarts)));
    EXPECT_NE(data.ProgramStarts, "0");
    EXPECT_EQ(data.UpTimeComplete, std::to_string(log->GetSystemVar(SV_UpTimeComplete)));
    EXPECT_EQ(data.UpTimeLast, std::to_string(log->GetSystemVar(SV_UpTimeLast)));
    EXPECT_EQ(data.UpTimeEnabled, std::to_string(log->GetSystemVar(SV_UpTimeEnabled)));
    EXPECT_EQ(data.UpTimeMotion, std::to_string(log->GetSystemVar(SV_UpTimeMotion)));
}

TEST_F(TelemetryTest, AnExceptionKeepsTheFieldsNotYetReached) {
    port.hardwareText = "NotConnected";
    port.hardwareCode = "NotConnected";
    // The temperature read throws. CollectData catches the exception and logs it, then stops
    // collecting.
    port.throwOnTemperatures = true;
    Cloud::TelemetryData data;
    data.TemperaturesPCB = "old temperatures";
    data.ProgramStarts = "old starts";
    // The capture must exist before CollectData to see the logged exception.
    TestSupport::LogCapture log;
    data.CollectData(&port);
    EXPECT_TRUE(log.Contains("Cloud: Exception while collecting data: temperature sensor gone")) << log.Joined();
    // LastMessage is collected before the temperatures and so is updated; the later fields keep
    // their old texts.
    EXPECT_EQ(data.LastMessage, "Bus not connected");
    EXPECT_EQ(data.TemperaturesPCB, "old temperatures");
    EXPECT_EQ(data.ProgramStarts, "old starts");
}

TEST(TelemetryData, EveryFieldTakesPartInComparisonAndSwap) {
    using Field = std::string Cloud::TelemetryData::*;
    // Pointers to all twelve string fields. Each one is changed alone, so a field left out of
    // operator== or swap fails its own iteration.
    const Field fields[] = {
        &Cloud::TelemetryData::LastMessage,     &Cloud::TelemetryData::ErrorString,
        &Cloud::TelemetryData::ErrorCodes,      &Cloud::TelemetryData::TemperaturesPCB,
        &Cloud::TelemetryData::ProgramRunning,  &Cloud::TelemetryData::SubPrograms,
        &Cloud::TelemetryData::CurrentCommand,  &Cloud::TelemetryData::UpTimeComplete,
        &Cloud::TelemetryData::UpTimeLast,      &Cloud::TelemetryData::UpTimeEnabled,
        &Cloud::TelemetryData::UpTimeMotion,    &Cloud::TelemetryData::ProgramStarts,
    };
    Cloud::TelemetryData a, b;
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    for (Field f : fields) {
        Cloud::TelemetryData changed;
        changed.*f = "x";
        EXPECT_TRUE(a != changed);
        Cloud::TelemetryData other;
        other.swap(changed);
        EXPECT_EQ(other.*f, "x");
        // After the swap, changed holds the default fields it took from other.
        EXPECT_TRUE(changed == a);
    }
}

TEST(CameraData, NameChangesAreFlaggedAndNoPictureIsTaken) {
    Cloud::CameraData slot;
    // A new slot starts with its name flagged as changed.
    EXPECT_TRUE(slot.nameChanged);
    slot.nameChanged = false;
    // Setting an empty name leaves the cleared flag clear; the new name "cam1" sets it.
    slot.SetCameraName("");
    EXPECT_FALSE(slot.nameChanged);
    slot.SetCameraName("cam1");
    EXPECT_TRUE(slot.nameChanged);
    EXPECT_EQ(slot.GetCameraName(), "cam1");
    // CollectData reports no data and no image is held.
    EXPECT_FALSE(slot.CollectData());
    EXPECT_FALSE(slot.HasImage());
}
