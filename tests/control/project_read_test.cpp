/*
 * Tests of ProjectManager reading the front-end file and the project file named in it, and of what
 * it hands to a RobotMaster, the global LogSingleton and cloud settings. Each case writes the
 * files, builds a fresh RobotMaster and ProjectManager, opens a LogCapture, calls OpenProject or
 * ReadFrontend, then checks the result code, the serious-fail reason, the op mode and the exact
 * log lines. Broken files give a result and a reason; numbers and yes-or-no values are read whole,
 * with out-of-range or non-finite values refused by a named line. Because LogSingleton keeps its
 * op mode, reason and operation-mode fields across instances, tests set them before opening and
 * restore them afterwards.
 */
#include "project_support.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cmath>
#include <stdexcept>

namespace ControlTest {
namespace {

// One broken-file row: the files to set up, then what OpenProject must give (result), what reason
// and op mode are left in LogSingleton, and a text the log must contain.
struct BrokenCase {
    const char* label;
    const char* frontend;  // null: no front-end file
    const char* fixture;   // copied to Data/Projects/p.prj when set
    int result;
    const char* reason;
    int opMode;
    const char* line;
};

// A front-end file naming Data/Projects/p.prj, shared by every row that breaks the project file
// rather than the front-end.
const char* kNamesP = "<JXRModule><StartUp Project=\"Data/Projects/p.prj\"/></JXRModule>";

// Result codes repeat across stages (1 for both a missing front-end and a missing project file)
// while each reason carries its own number. "project name climbs out" writes a complete project
// where the climbing name would lead, yet expects "not found", so such a name is refused rather
// than followed. The last row shows that a backslash-separated name with a leading backslash still
// reaches the project, with result 0 and op mode 0.
const BrokenCase kBroken[] = {
    {"no front-end", nullptr, nullptr, 1, "1 JXRFrontend.xml missing", 1, "not available! Aborting read()"},
    {"front-end not xml", "<JXRModule><StartUp", nullptr, 2, "2 JXRFrontend.xml not valid", 1,
     "Could not read file JXRFrontend.xml correctly! Aborting! "},
    {"no StartUp", "<JXRModule><Logging FileCount=\"5\"/></JXRModule>", nullptr, 3, "3 Project not named", 1,
     "missing tag \"Project\" in line \"StartUp\"?."},
    {"StartUp without Project", "<JXRModule><StartUp/></JXRModule>", nullptr, 3, "3 Project not named", 1,
     "did not contain the project information"},
    {"no JXRModule", "<Other><StartUp Project=\"x.prj\"/></Other>", nullptr, 3, "3 Project not named", 1,
     "did not contain the project information"},
    {"empty project name", "<JXRModule><StartUp Project=\"\"/></JXRModule>", nullptr, 1, "4 project file not found",
     1, "Project: empty project file name"},
    {"project missing", kNamesP, nullptr, 1, "4 project file not found", 1, "Project: Could not find project file "},
    {"project name climbs out", "<JXRModule><StartUp Project=\"Data/../../p.prj\"/></JXRModule>", "complete.prj", 1,
     "4 project file not found", 1, "Project: Could not find project file "},
    {"project not xml", kNamesP, "not_xml.prj", 2, "5 .prj not valid", 1,
     "Project: Could not parse xml project file correctly: "},
    {"no ProjectFile", kNamesP, "no_root.prj", 3, "6 .prj file not complete", 1,
     "Project: Line \"ProjectFile\" not found in project file!"},
    {"no Robot", kNamesP, "no_robot.prj", 4, "7 .prj file not complete", 1,
     "Project: Line \"Robot\" not found in project file!"},
    {"no robot Name", kNamesP, "no_robot_name.prj", 5, "8 .prj file not complete", 1,
     "Project: Attribute \"Name\" not found in line Robot of project file!"},
    {"no robot Type", kNamesP, "no_robot_type.prj", 6, "9 .prj file not complete", 1,
     "Project: Attribute \"Type\" not found in line Robot of project file!"},
    {"robot Type climbs out", kNamesP, "unsafe_robot_type.prj", 6, "9 .prj file not complete", 1,
     "Project: Attribute \"Type\" not found in line Robot of project file!"},
    {"external axis without Type", kNamesP, "axis_without_type.prj", 6, "10 .prj file not complete", 1,
     "Project: Attribute \"Type\" not found in line \"ExternalAxis\" of project file!"},
    {"complete, leading backslash", "<JXRModule><StartUp Project=\"\\Data\\Projects\\p.prj\"/></JXRModule>",
     "complete.prj", 0, "na", 0, "Project: 2 PLC triggers loaded:"},
};


TEST_F(ProjectTest, BrokenFilesGiveResultReasonAndMode) {
    for (const BrokenCase& c : kBroken) {
        SCOPED_TRACE(c.label);
        // Op mode and reason are global and outlive each RobotMaster, so each row starts from
        // normal mode and "na"; the front-end file and the Projects folder are removed so no
        // earlier row's file is read.
        LogSingleton::instance()->set_opMode(OPMODE_NORMAL);
        LogSingleton::instance()->set_seriousFailReason("na");
        std::error_code ec;
        std::filesystem::remove(root + "JXRFrontend.xml", ec);
        std::filesystem::remove_all(root + "Data/Projects", ec);
        if (c.frontend != nullptr) WriteFrontend(c.frontend);
        if (c.fixture != nullptr) WriteProject("p.prj", ProjectFixture(c.fixture));
        // A project outside the data root, which a climbing name would reach.
        WriteText(root + "../p.prj", ProjectFixture("complete.prj"));

        // A fresh master and manager per row; the capture is opened after both, so it collects
        // lines from OpenProject onward.
        RobotMaster master;
        ProjectManager pm;
        TestSupport::LogCapture capture;
        const int result = pm.OpenProject(&master);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), c.reason);
        EXPECT_EQ(static_cast<int>(LogSingleton::instance()->get_opMode()), c.opMode);
        EXPECT_TRUE(capture.Contains(c.line)) << capture.Joined();
        pm.ApplyOpenFailure(result);  // keeps the reader's reason
        // The reason OpenProject set must survive ApplyOpenFailure unchanged.
        EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), c.reason);
        // The file outside the data root is removed each row so it cannot be read by a later test.
        std::filesystem::remove(root + "../p.prj", ec);
    }
}

// The front-end reader turns exceptions into results 4 and 5 without a reason; the
// program entry then needs mode 1 and the front-end reason.
class ThrowingLimits : public ProjectManager {
public:
    // standard chooses between throwing a std::runtime_error and throwing a non-standard value, so
    // both catch paths of the front-end reader are reached.
    explicit ThrowingLimits(bool standard) : standard(standard) {}

protected:
    // Overrides the limit step so that opening fails inside the front-end reader after the project
    // is named.
    void ApplyLogLimits(int, int) override {
        if (standard) throw std::runtime_error("limits refused");
        throw 7;
    }

private:
    bool standard;
};

TEST_F(ProjectTest, FrontendExceptionsGiveFourAndFive) {
    // The front-end includes a Logging element; the expected results 4 and 5 show the override was
    // reached.
    WriteFrontend("<JXRModule><StartUp Project=\"Data/Projects/p.prj\"/><Logging FileCount=\"3\"/></JXRModule>");
    WriteProject("p.prj", ProjectFixture("complete.prj"));
    for (bool standard : {true, false}) {
        LogSingleton::instance()->set_opMode(OPMODE_NORMAL);
        LogSingleton::instance()->set_seriousFailReason("na");
        RobotMaster master;
        ThrowingLimits pm(standard);
        TestSupport::LogCapture capture;
        const int result = pm.OpenProject(&master);
        // A standard exception gives 4 and its message appears in the log line; anything else
        // gives 5 with a line that has no message.
        EXPECT_EQ(result, standard ? 4 : 5);
        EXPECT_TRUE(capture.Contains(standard ? "JXRFrontend.xml: limits refused!" : "JXRFrontend.xml!"));
        // The reader itself leaves reason and mode untouched; only ApplyOpenFailure turns results
        // 4 and 5 into the front-end reason and serious-failure mode.
        EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), "na");
        EXPECT_EQ(LogSingleton::instance()->get_opMode(), OPMODE_NORMAL);
        pm.ApplyOpenFailure(result);
        EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), "2 JXRFrontend.xml not valid");
        EXPECT_EQ(LogSingleton::instance()->get_opMode(), OPMODE_SERIOUS_FAILURE);
    }
}

TEST_F(ProjectTest, FrontendLoggingSetsLimits) {
    WriteFrontend("<JXRModule><Logging FileCount=\"1\" EntryCount=\"10\"/>"
                  "<StartUp Project=\"a.prj\"/><StartUp Project=\"b.prj\"/></JXRModule>");
    // The log limits are global, so the current values are saved here and restored at the end.
    LogSingleton* log = LogSingleton::instance();
    const int files = log->GetLogFileCount();
    const unsigned entries = log->GetMaxEntries();
    ProjectManager pm;
    std::string name;
    EXPECT_EQ(pm.ReadFrontend(name), 0);
    EXPECT_EQ(name, "b.prj");  // the later StartUp wins
    // FileCount 1 is read as 2 and EntryCount 10 as 250, so the written values are not taken as
    // they stand.
    EXPECT_EQ(log->GetLogFileCount(), 2);
    EXPECT_EQ(log->GetMaxEntries(), 250u);
    log->SetLogFileCount(static_cast<unsigned>(files));
    log->SetMaxEntries(entries);
}

// The whole-number attributes of the project and front-end files: only a decimal whole
// number is read; anything else gives the default, never the number before the first bad
// character (tinyxml2 reads "4.5" and "4e1" as 4, "1O" as 1 and "0x1A" as 26).
TEST_F(ProjectTest, AWholeNumberAttributeIsReadWholeOrGivesTheDefault) {
    // Each text is paired with the value expected under default 7: surrounding spaces and a minus
    // sign are accepted, while a fraction, exponent, letter, hexadecimal or empty text all give
    // the default.
    const std::pair<const char*, int> cases[] = {{"4", 4},   {" 12 ", 12}, {"-1", -1},  {"4.5", 7},
                                                 {"4e1", 7}, {"1O", 7},    {"0x1A", 7}, {"", 7}};
    for (const auto& [text, read] : cases) {
        SCOPED_TRACE(text);
        tinyxml2::XMLDocument doc;
        // The element is never attached to the document; it only carries the attribute for the
        // reader.
        tinyxml2::XMLElement* e = doc.NewElement("E");
        e->SetAttribute("v", text);
        EXPECT_EQ(ProjectManager::QueryIntAttribOrDefault(e, "v", 7), read);
    }
}

// Where a whole number chooses a speed table or a drive, one that is not read whole makes the
// project not valid, with its line.
TEST_F(ProjectTest, AVelocitySettingOrAxisIdNotReadWholeMakesTheProjectNotValid) {
    // Each pair replaces a text in complete.prj with a value that is not a whole number in decimal
    // form.
    const std::pair<const char*, const char*> edits[] = {
        {"VelocitySetting=\"2\"", "VelocitySetting=\"2.5\""},
        {"Number=\"1\" ID=\"64\"", "Number=\"1\" ID=\"0x40\""},
    };
    const char* const lines[] = {
        "Project: attribute \"VelocitySetting\" in line \"Robot\" of project file is not a whole number: \"2.5\"",
        "Project: attribute \"ID\" in line \"ExternalAxis\" of project file is not a whole number: \"0x40\"",
    };
    // The axis is then left on no CAN ID, which the check of the IDs names last.
    const char* const reasons[] = {"5 .prj not valid", "74 CAN ID out of range"};
    // The front-end names p.prj, which each loop pass rewrites with its edit.
    WriteFrontendFor("Data/Projects/p.prj");
    LogSingleton* log = LogSingleton::instance();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(lines[i]);
        WriteProject("p.prj", Edit(ProjectFixture("complete.prj"), edits[i].first, edits[i].second));
        log->set_opMode(OPMODE_NORMAL);
        // The reason is emptied before each pass so the one left afterwards is the one this edit
        // caused.
        log->set_seriousFailReason("");
        RobotMaster master;
        ProjectManager pm;
        TestSupport::LogCapture capture;
        pm.OpenProject(&master);
        // The refusal line must appear exactly once, not once per reading of the attribute.
        EXPECT_EQ(capture.Count(lines[i]), 1) << capture.Joined();
        EXPECT_EQ(log->get_opMode(), OPMODE_SERIOUS_FAILURE);
        EXPECT_EQ(log->get_seriousFailReason(), reasons[i]);
    }
    // Mode and reason are restored so the serious failure does not carry into later tests.
    log->set_opMode(OPMODE_NORMAL);
    log->set_seriousFailReason("");
}

// The front-end's "RealTime": the loop at SCHED_FIFO 80 unless it says otherwise; a value
// outside its range keeps the default with one line.
TEST_F(ProjectTest, FrontendRealTimeSettings) {
    // One front-end case: the RealTime element to add (empty for none), the loop priority, CPU and
    // late-period limit expected, and the one warning line expected if any.
    struct Row {
        const char* element;
        int priority, cpu, maxLate;
        const char* line;  // nullptr: none
    };
    // The first row gives the defaults 80, -1 and 10; the warning lines give the accepted ranges 0
    // to 99, -1 to 1023 and 1 to 1000, and each refused value falls back to its own default while
    // the others stay default.
    const Row rows[] = {
        {"", 80, -1, 10, nullptr},
        {"<RealTime LoopPriority=\"0\"/>", 0, -1, 10, nullptr},
        {"<RealTime LoopPriority=\"95\" LoopCPU=\"3\" MaxLatePeriods=\"4\"/>", 95, 3, 4, nullptr},
        {"<RealTime LoopPriority=\"120\"/>", 80, -1, 10,
         "ProjectManager: RealTime LoopPriority=\"120\" is not a number from 0 to 99; 80 is used"},
        {"<RealTime LoopCPU=\"any\"/>", 80, -1, 10,
         "ProjectManager: RealTime LoopCPU=\"any\" is not a number from -1 to 1023; -1 is used"},
        {"<RealTime MaxLatePeriods=\"0\"/>", 80, -1, 10,
         "ProjectManager: RealTime MaxLatePeriods=\"0\" is not a number from 1 to 1000; 10 is used"},
        // Read whole: "9O" is not 9, "0x1" not 1.
        {"<RealTime LoopPriority=\"9O\"/>", 80, -1, 10,
         "ProjectManager: RealTime LoopPriority=\"9O\" is not a number from 0 to 99; 80 is used"},
        {"<RealTime LoopCPU=\"0x1\"/>", 80, -1, 10,
         "ProjectManager: RealTime LoopCPU=\"0x1\" is not a number from -1 to 1023; -1 is used"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.element);
        // Only the front-end is read here, with no project opened, so the RealTime values come
        // from ReadFrontend alone.
        WriteFrontend(std::string("<JXRModule><StartUp Project=\"a.prj\"/>") + row.element + "</JXRModule>");
        TestSupport::LogCapture log;
        ProjectManager pm;
        std::string name;
        EXPECT_EQ(pm.ReadFrontend(name), 0);
        EXPECT_EQ(pm.GetRealTime().loopPriority, row.priority);
        EXPECT_EQ(pm.GetRealTime().loopCpu, row.cpu);
        EXPECT_EQ(pm.GetRealTime().maxLatePeriods, row.maxLate);
        // A valid element must log no RealTime line at all, and a refused one exactly one.
        EXPECT_EQ(log.Contains("ProjectManager: RealTime"), row.line != nullptr) << log.Joined();
        if (row.line != nullptr) {
            EXPECT_EQ(log.Count(row.line), 1) << log.Joined();
        }
    }
}

TEST_F(ProjectTest, CompleteProjectHandsEverySettingOver) {
    // A front-end naming the project, and complete.prj written where it points; the returned path
    // is what the manager must report.
    WriteFrontendFor("Data/Projects/p.prj");
    const std::string path = WriteProject("p.prj", ProjectFixture("complete.prj"));
    RobotMaster master;
    ProjectManager pm;
    TestSupport::LogCapture capture;
    // The captured log is printed on failure so the first refused line is visible.
    ASSERT_EQ(pm.OpenProject(&master), 0) << capture.Joined();
    EXPECT_EQ(pm.GetProjectFilePath(), path);
    EXPECT_EQ(pm.GetStartProgram(), "Programs/start.xml");
    EXPECT_EQ(pm.GetLogicProgram(), "logic.xml");
    EXPECT_FLOAT_EQ(pm.GetOverride(), 100.0f);
    EXPECT_TRUE(pm.GetRepeat());
    EXPECT_TRUE(pm.modbusEnabled.load());
    EXPECT_FALSE(master.GetProgramControl().Main().GetStopOnError());  // no DefaultState
    // The velocity setting is read through the ProjectLinks::Controller view of master.
    EXPECT_EQ(static_cast<const ProjectLinks::Controller&>(master).GetVelocitySetting(), 2);
    EXPECT_TRUE(capture.Contains("Configured for 48V open loop (VelocitySetting 2)"));
    EXPECT_EQ(LogSingleton::instance()->get_robotType(), "ProjTest/Gantry");

    // Homepos with four numbers: a1..a4, the rest 0.
    const double home[9] = {1, 2, 3, 4, 0, 0, 0, 0, 0};
    // Every one of the nine home positions is checked, so trailing joints must come out as 0, not
    // stale values.
    for (int j = 0; j < 9; ++j) EXPECT_DOUBLE_EQ(master.Limits().GetHomePos()[j], home[j]) << j;

    // A non-owning look at the kinematic the project configured.
    RobotKinematic* kin = master.Core().Devices().kinematic.get();
    ASSERT_NE(kin, nullptr);
    EXPECT_TRUE(kin->virtualBoxActive);
    EXPECT_FLOAT_EQ(kin->virtualBoxMin.y, -200.0f);
    EXPECT_FLOAT_EQ(kin->virtualBoxMax.z, 300.0f);

    ASSERT_TRUE(master.Core().AxisSlots().Has(1));
    EXPECT_EQ(master.Core().AxisSlots().Get(1).Type, "Linear/Track");
    EXPECT_EQ(master.Core().AxisSlots().Get(1).MotionMode, ExternalAxis::Velocity);

    // Output 3 is configured; the outputs numbered 70 and "4x" are skipped with their own lines,
    // and output 4 is left at DOutNoChange.
    EXPECT_EQ(master.Core().TargetStates().OnReset(3), DOutTrue);
    EXPECT_EQ(master.Core().TargetStates().OnError(3), DOutFalse);
    EXPECT_TRUE(capture.Contains("Project: DOut Number \"70\" is not an output 0..63, skipped"));
    EXPECT_TRUE(capture.Contains("Project: DOut Number \"4x\" is not an output 0..63, skipped"));
    EXPECT_EQ(master.Core().TargetStates().OnReset(4), DOutNoChange);

    // Numbers that are absent or not whole give -1, while the reference sequence fills JointToRef
    // in order, here 2 then 0, with the rest -1.
    const PLCInterfaceNumbers plc = LogSingleton::instance()->get_plcInterfaceNr();
    EXPECT_TRUE(plc.Active);
    EXPECT_EQ(plc.EnableNumber, 1);
    EXPECT_EQ(plc.ShutdownNumber, -1);
    EXPECT_EQ(plc.FaultNumber, 11);
    EXPECT_EQ(plc.ProgramRunningNumber, -1);  // not an int
    EXPECT_EQ(plc.JointToRef[0], 2);
    EXPECT_EQ(plc.JointToRef[2], -1);
    EXPECT_EQ(plc.RefDelay[0], 7);
    EXPECT_EQ(plc.RefDelay[8], 5);
    EXPECT_TRUE(capture.Contains("PLC-Interface: RefSequence: 2 0 -1 -1 -1 -1 -1 -1 -1"));

    // Exactly two triggers are loaded; the second defines both DIn and GSig and is kept but
    // inactive.
    const auto triggers = master.Core().Triggers().Get();
    ASSERT_EQ(triggers.size(), 2u);
    EXPECT_TRUE(triggers[0].IsActive());
    EXPECT_EQ(triggers[0].GetTargetFileRelative(), "Programs/pick.xml");  // cut only after "/Programs/"
    EXPECT_FALSE(triggers[1].IsActive());  // both DIn and GSig: added, inactive
    EXPECT_TRUE(capture.Contains("Error in Project: PLCTrigger defines both DIn and GSig! Disabling trigger."));

    // The operation-mode settings go into LogSingleton, so they are reset at the end of the test.
    EXPECT_TRUE(LogSingleton::instance()->operationModesActive);
    EXPECT_EQ(LogSingleton::instance()->dInOpModeAuto, 9);
    EXPECT_TRUE(capture.Contains(
        "Project: attribute \"DInEnableMotionInManualMode\" not found in line \"OperationModes\" of project file!"));
    EXPECT_TRUE(capture.Contains("Project: ModbusServer enabled"));
    EXPECT_TRUE(capture.Contains("Project: Cloud connection: enabled='true', clientID='client-1', robotName='r1', "
                                 "robotOwner='owner', cam environment='env', cam workarea=''"));
    // These globals are set by OpenProject and would otherwise carry into every later test in the
    // process.
    LogSingleton::instance()->operationModesActive = false;
    LogSingleton::instance()->dInOpModeAuto = -1;
    LogSingleton::instance()->manualMaxVelMMPerSec = 250.0f;
}

TEST_F(ProjectTest, MinimalProjectKeepsDefaultsAndResetsPLCRecord) {
    // A stale record from before must not survive: without "PLCInterfaceRefSequence" a
    // reference-all references nothing.
    PLCInterfaceNumbers stale;
    // The stale record marks the PLC interface active before opening, so the test shows the
    // project read replaces it rather than merging into it.
    stale.Active = true;
    RobotMaster master;
    static_cast<ProjectLinks::Controller&>(master).SetPLCInterfaceSettings(stale);
    WriteFrontendFor("Data/Projects/p.prj");
    WriteProject("p.prj", ProjectFixture("minimal.prj"));
    ProjectLinks::StoredCloudSettings cloud;
    cloud.SetClientId("before");
    // Cloud settings are handed to the manager so that an incomplete Cloud line can be seen to
    // leave the existing client id and enabled state alone.
    ProjectManager pm(&cloud);
    TestSupport::LogCapture capture;
    ASSERT_EQ(pm.OpenProject(&master), 0);
    const PLCInterfaceNumbers plc = LogSingleton::instance()->get_plcInterfaceNr();
    // Without a reference sequence the interface is off, with default numbers 1 and 2, -1 for the
    // reference request and joints, and a delay of 5 for each of the nine joints.
    EXPECT_FALSE(plc.Active);
    EXPECT_EQ(plc.EnableNumber, 1);
    EXPECT_EQ(plc.FaultNumber, 2);
    EXPECT_EQ(plc.RequestReferenceNumber, -1);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(plc.JointToRef[i], -1);
        EXPECT_EQ(plc.RefDelay[i], 5);
    }
    EXPECT_TRUE(capture.Contains(
        "Project: Line \"PLCInterfaceRefSequence\" not found in project file! PLCInterface is not active!"));
    // An Override attribute that is absent gives 40.
    EXPECT_FLOAT_EQ(pm.GetOverride(), 40.0f);
    EXPECT_TRUE(capture.Contains("Project: Attribute \"Override\" not found in line Program of project file!"));
    EXPECT_FALSE(pm.modbusEnabled.load());
    EXPECT_TRUE(capture.Contains("Project: Line \"ModbusServer\" not found in project file! ModbusServer not active!"));
    EXPECT_TRUE(capture.Contains("Project: Line \"Cloud\" is incomplete! Cloud connection is not enabled!"));
    EXPECT_EQ(cloud.GetClientId(), "before");
    EXPECT_FALSE(cloud.IsEnabled());
}

TEST_F(ProjectTest, AttributeEdgeCases) {
    struct Case {
        const char* from;
        const char* to;
        float override;
        double home[2];
        bool homeValid;
    };
    // complete.prj's Override of 150 is read as 100, and here -5 is read as 0 while -1 and "abc"
    // give the default 40. A Homepos with a NaN, a trailing letter, an overflowing value or more
    // than nine values is refused as a whole, leaving 0, while extra spaces and a negative value
    // are accepted.
    const Case cases[] = {
        {"Override=\"150\"", "Override=\"-5\"", 0.0f, {1, 2}, true},
        {"Override=\"150\"", "Override=\"-1\"", 40.0f, {1, 2}, true},
        {"Override=\"150\"", "Override=\"abc\"", 40.0f, {1, 2}, true},
        {"Homepos=\"1 2 3 4\"", "Homepos=\"1 nan\"", 100.0f, {0, 0}, false},
        {"Homepos=\"1 2 3 4\"", "Homepos=\"1 2x\"", 100.0f, {0, 0}, false},
        {"Homepos=\"1 2 3 4\"", "Homepos=\"1e999\"", 100.0f, {0, 0}, false},
        {"Homepos=\"1 2 3 4\"", "Homepos=\"1 2 3 4 5 6 7 8 9 10\"", 100.0f, {0, 0}, false},
        {"Homepos=\"1 2 3 4\"", "Homepos=\" 1.5  -2 \"", 100.0f, {1.5, -2}, true},
    };
    WriteFrontendFor("Data/Projects/p.prj");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        WriteProject("p.prj", Edit(ProjectFixture("complete.prj"), c.from, c.to));
        RobotMaster master;
        ProjectManager pm;
        TestSupport::LogCapture capture;
        ASSERT_EQ(pm.OpenProject(&master), 0);
        EXPECT_FLOAT_EQ(pm.GetOverride(), c.override);
        EXPECT_DOUBLE_EQ(master.Limits().GetHomePos()[0], c.home[0]);
        EXPECT_DOUBLE_EQ(master.Limits().GetHomePos()[1], c.home[1]);
        // The Homepos line must appear exactly when the value is refused, never for an accepted
        // one.
        EXPECT_EQ(capture.Contains("Project: Attribute \"Homepos\" is not valid"), !c.homeValid);
    }
    // Global operation-mode fields set by the complete project are restored for later tests.
    LogSingleton::instance()->operationModesActive = false;
    LogSingleton::instance()->dInOpModeAuto = -1;
    LogSingleton::instance()->manualMaxVelMMPerSec = 250.0f;
}

// A NaN box corner switches the box check off and a NaN axis limit the axis's limit check:
// a value that is no finite number makes the project not valid.
TEST_F(ProjectTest, NonFiniteBoxCornersAndAxisValuesMakeTheProjectNotValid) {
    struct Case {
        const char* from;
        const char* to;
        const char* line;
    };
    // Each case puts a non-finite or empty value into a box corner or an external axis setting of
    // complete.prj.
    const Case cases[] = {
        {"xMin=\"-100\"", "xMin=\"nan\"", "attribute \"xMin\" in line \"VirtualBox\" of project file is not a finite "
                                          "number: \"nan\""},
        {"zMax=\"300\"", "zMax=\"\"", "attribute \"zMax\" in line \"VirtualBox\" of project file is not a finite "
                                      "number: \"\""},
        {"Min=\"-50\"", "Min=\"1e309\"", "attribute \"Min\" in line \"ExternalAxis\" of project file is not a finite "
                                         "number: \"1e309\""},
        {"Max=\"900\"", "Max=\"-inf\"", "attribute \"Max\" in line \"ExternalAxis\" of project file is not a finite "
                                        "number: \"-inf\""},
        {"MotionMode=\"Velocity\"", "MotionMode=\"Velocity\" VelMax=\"nan\"",
         "attribute \"VelMax\" in line \"ExternalAxis\" of project file is not a finite number: \"nan\""},
    };
    WriteFrontendFor("Data/Projects/p.prj");
    LogSingleton* log = LogSingleton::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        log->set_opMode(OPMODE_NORMAL);
        log->set_seriousFailReason("");
        WriteProject("p.prj", Edit(ProjectFixture("complete.prj"), c.from, c.to));
        RobotMaster master;
        ProjectManager pm;
        TestSupport::LogCapture capture;
        pm.OpenProject(&master);
        // Every such value makes the whole project not valid, not just the one setting.
        EXPECT_EQ(log->get_opMode(), OPMODE_SERIOUS_FAILURE);
        EXPECT_EQ(log->get_seriousFailReason(), "5 .prj not valid");
        EXPECT_TRUE(capture.Contains(std::string("Project: ") + c.line)) << capture.Joined();
        const RobotKinematic* kin = master.Core().Devices().kinematic.get();
        ASSERT_NE(kin, nullptr);
        // The refused value is not applied: the box corners and the axis limits stay finite even
        // after the failure.
        for (float v : {kin->virtualBoxMin.x, kin->virtualBoxMin.z, kin->virtualBoxMax.x, kin->virtualBoxMax.z}) {
            EXPECT_TRUE(std::isfinite(v));
        }
        ASSERT_TRUE(master.Core().AxisSlots().Has(1));
        const ExternalAxis& axis = master.Core().AxisSlots().Get(1);
        EXPECT_TRUE(std::isfinite(axis.Min) && std::isfinite(axis.Max) && std::isfinite(axis.VelMax));
    }
    log->set_opMode(OPMODE_NORMAL);
    log->set_seriousFailReason("");
    log->operationModesActive = false;
    log->dInOpModeAuto = -1;
    log->manualMaxVelMMPerSec = 250.0f;
}

// Numbers of the project and front-end files read whole or refused with a line naming the
// file, element, attribute and value. A DIOModule whose ID does not read stops the controller
// with its reason (left out, it would hold every enable for its E-Stop input); the others keep
// their safe default and the controller runs.
TEST_F(ProjectTest, NumbersNotReadWholeAreRefusedNamingAttributeAndValue) {
    struct Case {
        const char* label;
        const char* from;  // in complete.prj; null: the edit is to the front-end file
        const char* to;
        const char* line;
        const char* reason;  // null: the controller runs
    };
    // A DIOModule ID that is hexadecimal or missing gives "5 .prj not valid", and a negative one
    // "74 CAN ID out of range". The other refused numbers keep their default and leave the
    // controller in normal mode.
    const Case cases[] = {
        {"hexadecimal DIO module ID", "<DIOModule ID=\"80\"/>", "<DIOModule ID=\"0x50\"/>",
         "Project: attribute \"ID\" in line \"DIOModule\" of project file is not a whole number: \"0x50\"",
         "5 .prj not valid"},
        {"DIO module without ID", "<DIOModule ID=\"80\"/>", "<DIOModule/>", "Project: CAN ID not found in DIOModule tag!",
         "5 .prj not valid"},
        {"negative DIO module ID", "<DIOModule ID=\"80\"/>", "<DIOModule ID=\"-3\"/>",
         "Project: attribute \"ID\" in line \"DIOModule\" of project file is no CAN ID: \"-3\"", "74 CAN ID out of range"},
        {"override with a comma", "Override=\"150\"", "Override=\"80,5\"",
         "Project: attribute \"Override\" in line \"Program\" of project file is not a finite number: \"80,5\"", nullptr},
        {"fractional connection count", "MaxConnections=\"3\"", "MaxConnections=\"5.5\"",
         "Project: attribute \"MaxConnections\" in line \"ModbusServer\" of project file is not a whole number: "
         "\"5.5\"",
         nullptr},
        {"PLC output number", "ProgramRunningNumber=\"x\"", "ProgramRunningNumber=\"12a\"",
         "Project: attribute \"ProgramRunningNumber\" in line \"PLCInterfaceOut\" of project file is not a whole "
         "number: \"12a\"",
         nullptr},
        {"log file count", nullptr, "<Logging FileCount=\"3x\"/>",
         "ProjectManager: attribute \"FileCount\" in line \"Logging\" of JXRFrontend.xml is not a whole number: \"3x\"",
         nullptr},
    };
    LogSingleton* log = LogSingleton::instance();
    const unsigned fileCount = log->GetLogFileCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestSupport::ScopedFailState failState;
        log->set_opMode(OPMODE_NORMAL);
        log->set_seriousFailReason("");
        // When the case edits the front-end file, its element goes in next to StartUp; otherwise
        // the front-end only names the project.
        WriteFrontend(std::string("<?xml version=\"1.0\"?>\n<JXRModule>\n<StartUp Project=\"Data/Projects/p.prj\"/>\n") +
                      (c.from == nullptr ? c.to : "") + "\n</JXRModule>\n");
        const std::string project = ProjectFixture("complete.prj");
        // Front-end cases keep complete.prj unchanged so the only refusal comes from the
        // front-end.
        WriteProject("p.prj", c.from == nullptr ? project : Edit(project, c.from, c.to));
        RobotMaster master;
        ProjectManager pm;
        TestSupport::LogCapture capture;
        pm.OpenProject(&master);
        EXPECT_TRUE(capture.Contains(c.line)) << capture.Joined();
        if (c.reason != nullptr) {
            EXPECT_EQ(log->get_opMode(), OPMODE_SERIOUS_FAILURE);
            EXPECT_EQ(log->get_seriousFailReason(), c.reason);
        } else {
            EXPECT_EQ(log->get_opMode(), OPMODE_NORMAL) << log->get_seriousFailReason();
            // An edit to Override leaves the default 40; every other case keeps complete.prj's
            // override, read as 100.
            EXPECT_FLOAT_EQ(pm.GetOverride(), std::string(c.to).find("Override") == 0 ? 40.0f : 100.0f);
        }
    }
    // The refused "3x" must leave the global log file count as it was before the loop.
    EXPECT_EQ(log->GetLogFileCount(), fileCount);
    log->operationModesActive = false;
    log->dInOpModeAuto = -1;
    log->manualMaxVelMMPerSec = 250.0f;
}

// Yes-or-no attributes read whole too: "true" or "false" in any case; anything else keeps the
// default with a line naming file, element, attribute and value, and the controller runs.
TEST_F(ProjectTest, YesOrNoValuesNotReadWholeAreRefusedNamingAttributeAndValue) {
    struct Case {
        const char* from;
        const char* to;
        const char* line;  // null: taken
        bool repeat;
        bool operationModes;
    };
    // "tRUE" is accepted, so case does not matter; "1", "yes", "truex", an empty value and "on"
    // are each refused. A refused Repeat gives false and a refused OperationModes Active leaves
    // the modes off, while the others keep the controller running with the expected value.
    const Case cases[] = {
        {"Repeat=\"True\"", "Repeat=\"tRUE\"", nullptr, true, true},
        {"Repeat=\"True\"", "Repeat=\"1\"",
         "Project: attribute \"Repeat\" in line \"Program\" of project file is not true or false: \"1\"", false, true},
        {"Repeat=\"True\"", "Repeat=\"yes\"",
         "Project: attribute \"Repeat\" in line \"Program\" of project file is not true or false: \"yes\"", false,
         true},
        {"<OperationModes Active=\"true\"", "<OperationModes Active=\"truex\"",
         "Project: attribute \"Active\" in line \"OperationModes\" of project file is not true or false: \"truex\"",
         true, false},
        {"<PLCInterface Active=\"true\"", "<PLCInterface Active=\"\"",
         "Project: attribute \"Active\" in line \"PLCInterface\" of project file is not true or false: \"\"", true,
         true},
        {"<PLCTrigger Active=\"True\"", "<PLCTrigger Active=\"on\"",
         "Project: attribute \"Active\" in line \"PLCTrigger\" of project file is not true or false: \"on\"", true,
         true},
    };
    LogSingleton* log = LogSingleton::instance();
    WriteFrontendFor("Data/Projects/p.prj");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        TestSupport::ScopedFailState failState;
        log->set_opMode(OPMODE_NORMAL);
        // Reset before each case because the test reads this flag back after opening.
        log->operationModesActive = false;
        WriteProject("p.prj", Edit(ProjectFixture("complete.prj"), c.from, c.to));
        RobotMaster master;
        ProjectManager pm;
        TestSupport::LogCapture capture;
        ASSERT_EQ(pm.OpenProject(&master), 0);
        EXPECT_EQ(log->get_opMode(), OPMODE_NORMAL) << log->get_seriousFailReason();
        if (c.line != nullptr) {
            EXPECT_EQ(capture.Count(c.line), 1) << capture.Joined();
        } else {
            // An accepted value must not produce any refusal line.
            EXPECT_EQ(capture.Count("is not true or false"), 0) << capture.Joined();
        }
        EXPECT_EQ(pm.GetRepeat(), c.repeat);
        EXPECT_EQ(log->operationModesActive, c.operationModes);
    }
    log->operationModesActive = false;
    log->dInOpModeAuto = -1;
    log->manualMaxVelMMPerSec = 250.0f;
}

// Where a missing value has its own line, a value that is no finite number takes it.
TEST_F(ProjectTest, NonFiniteOverrideAndManualSpeedCountAsMissing) {
    WriteFrontendFor("Data/Projects/p.prj");
    // Two edits in one file: an infinite override and a NaN manual speed.
    std::string text = Edit(ProjectFixture("complete.prj"), "Override=\"150\"", "Override=\"inf\"");
    text = Edit(text, "ManualMaxVelMMPerSec=\"120\"", "ManualMaxVelMMPerSec=\"nan\"");
    WriteProject("p.prj", text);
    LogSingleton* log = LogSingleton::instance();
    log->set_opMode(OPMODE_NORMAL);
    // Preset so the test can see that the NaN leaves the earlier value in place.
    log->manualMaxVelMMPerSec = 250.0f;
    RobotMaster master;
    ProjectManager pm;
    TestSupport::LogCapture capture;
    ASSERT_EQ(pm.OpenProject(&master), 0);
    EXPECT_EQ(log->get_opMode(), OPMODE_NORMAL);
    // The infinite override takes the missing-value path: default 40 and the "not found" line.
    EXPECT_FLOAT_EQ(pm.GetOverride(), 40.0f);
    EXPECT_TRUE(capture.Contains("Project: Attribute \"Override\" not found in line Program of project file!"));
    EXPECT_FLOAT_EQ(log->manualMaxVelMMPerSec, 250.0f);
    EXPECT_TRUE(capture.Contains(
        "Project: attribute \"ManualMaxVelMMPerSec\" not found in line \"OperationModes\" of project file!"));
    log->operationModesActive = false;
    log->dInOpModeAuto = -1;
}

TEST_F(ProjectTest, AxisWithoutTypeStopsAfterEarlierAxes) {
    WriteFrontendFor("Data/Projects/p.prj");
    WriteProject("p.prj", ProjectFixture("axis_without_type.prj"));
    RobotMaster master;
    ProjectManager pm;
    TestSupport::LogCapture capture;
    // Result 6 with axis 0 already in place and no DIOModule or PLC lines logged shows that
    // reading stops at the axis without a type, keeping what came before it.
    EXPECT_EQ(pm.OpenProject(&master), 6);
    EXPECT_TRUE(master.Core().AxisSlots().Has(0));
    EXPECT_FALSE(capture.Contains("DIOModule"));
    EXPECT_FALSE(capture.Contains("PLC-Interface:"));
    EXPECT_FALSE(LogSingleton::instance()->get_plcInterfaceNr().Active);
}

TEST(ProjectXmlErrorTest, TranslatesCodes) {
    std::string text = "x";
    // Success gives true and empties the text; any error gives false with its message.
    EXPECT_TRUE(ProjectManager::TranslateXmlError(tinyxml2::XML_SUCCESS, text));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(ProjectManager::TranslateXmlError(tinyxml2::XML_ERROR_FILE_NOT_FOUND, text));
    EXPECT_EQ(text, "file not found");
    // The raw codes 19 and 20 are cast directly, so the test pins the text for each number: "no
    // text node" for 19 and "unknown error" for 20.
    EXPECT_FALSE(ProjectManager::TranslateXmlError(static_cast<tinyxml2::XMLError>(19), text));
    EXPECT_EQ(text, "no text node");
    EXPECT_FALSE(ProjectManager::TranslateXmlError(static_cast<tinyxml2::XMLError>(20), text));
    EXPECT_EQ(text, "unknown error");
}

}  // namespace
}  // namespace ControlTest
