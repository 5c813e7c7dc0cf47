// Every operator, program, move, VAR and PROG request from an active and a passive client:
// the exact replies (or none), the pending command the main loop would take and the call
// made. The operator keywords and the referencing requests only check the server's side,
// on recording fakes of the controller's facets; the program, move, VAR and PROG requests
// run on a robot master. The frames of the table are also the seeds of the "hvp" fuzz target.

#include "hvp_robot_fixture.h"

#include "program/CommandDIO.h"
#include "program/CommandJoint.h"
#include "program/CommandLinear.h"
#include "program/CommandWait.h"
#include "program/ProgramMemory.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using HvpTest::HvpRobotFixture;
using HvpTest::Link;

namespace fs = std::filesystem;

// The pending command is preset to {0, kArg, kValue} before each row: a row that queues a
// code without arguments leaves these two as they are.
constexpr int kArg = 77;
// Every row is checked against this value (see RunRows), so no row in these tables is expected to
// change the value of the pending command.
constexpr float kValue = 7.5f;

// The expected code and argument of the pending command after a row. The value is not part of it
// because it must stay at kValue.
struct Queued {
    int code;
    int argument;
};
// What TakeCommand returns when a row queued nothing: the preset left untouched.
constexpr Queued kNothing{0, kArg};

// One request from one client, with its exact replies, the pending command it should leave and an
// optional check that runs after both have been read.
struct Row {
    bool fromActive;
    std::string body;                  // the frame between counter and "HVPEND"
    std::vector<std::string> replies;  // exact payloads, in order
    Queued queued;
    std::function<void(HvpRobotFixture&)> check;  // the call made (optional)
};

// Adds two variables on the robot master, plus a Data/Programs folder below the log root for the
// program rows. The fakes-only subclasses reuse RunRows and the corpus check.
class HvpKeywordsConcurrent : public HvpRobotFixture {
public:
    void SetUp() override {
        HvpRobotFixture::SetUp();
        // master is null when a subclass sets onRecordingPort, because the base SetUp then skips
        // BuildRobot; the variables then exist only in the fakes.
        if (master) {
            Programs::ProgramMemory& memory = master->GetProgramControl().Memory();
            // Stored as "Counter", but replies name it "counter", and both spellings find it in
            // VarMessages.
            memory.SetVariableSingle("Counter", 5.0, true);
            memory.SetVariablePosJoint("p", 10, 30, 60, 5, 40, 15, 0, 0, 0, true);
        }
        // Paths below are built by plain concatenation with root, e.g. root + "Data/Programs".
        root = LogSingleton::instance()->get_rootPath();
        fs::create_directories(root + "Data/Programs");
    }
    void TearDown() override {
        // The base teardown runs first, so the links and the master are gone before their files
        // are removed. The error_code overloads keep a missing file from throwing.
        HvpRobotFixture::TearDown();
        std::error_code ec;
        fs::remove_all(root + "Data", ec);
        fs::remove(root + "sentinel.txt", ec);
    }

    // Forgets the calls a fake controller recorded (none on a robot master).
    virtual void ClearRecording() {}

    // The command count of the first loaded program, or 0 when none is loaded. ProgLines uses it
    // to see whether a PROG line was appended.
    int ProgramCommands() {
        const auto summaries = master->GetProgramControl().Main().GetProgramSummaries();
        return summaries.empty() ? 0 : summaries[0].commandCount;
    }
    // Works on a copy of the loaded programs and returns the last command of the first one, or
    // null when there is no program or it has no commands.
    std::shared_ptr<Command> LastTaught() {
        IPO& ipo = master->GetProgramControl().Main();
        const std::vector<RobotProgram> loaded = ipo.CopyPrograms();
        if (loaded.empty() || loaded[0].commands.empty()) return nullptr;
        return loaded[0].commands.back();
    }
    // The array starts zeroed, so any offsets GetOffsets does not write compare as 0.
    std::vector<float> Offsets() {
        float values[IPO::kNrOffsets] = {};
        master->GetProgramControl().Main().GetOffsets(values);
        return std::vector<float>(values, values + IPO::kNrOffsets);
    }
    // Builds the exact VARINFO reply the server must give for a position variable: x, y and z from
    // pose elements 3, 7 and 11, then A, B, C and nine joints. It uses default ostream formatting,
    // so the server's text must format numbers the same way for the equality checks to hold.
    std::string PosReply(const std::string& name) {
        const Programs::MemoryPosition v = master->GetProgramControl().Memory().GetVariable(name);
        std::ostringstream text;
        text << "VARINFO ValuePosVariable " << name << ' ' << v.state.pose.m[3] << ' ' << v.state.pose.m[7] << ' '
             << v.state.pose.m[11] << ' ' << v.state.A << ' ' << v.state.B << ' ' << v.state.C;
        for (int j = 0; j < 9; ++j) text << ' ' << v.state.jointSet[j];
        return text.str();
    }

    // Rows run in table order on shared state. Several rows depend on what an earlier row left
    // behind, such as the override value, the loaded program or a fake set up by the previous
    // check.
    void RunRows(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            SCOPED_TRACE((row.fromActive ? "active: " : "passive: ") + row.body);
            Link& link = row.fromActive ? *active : *passive;
            // The preset is overwritten on every row, so a row that queues nothing shows up as {0,
            // kArg, kValue}. A row that queues a code without arguments keeps kArg.
            link.server->QueueCommand(0, kArg, kValue);
            // Cleared before the request, so the check sees only the calls made by this row.
            ClearRecording();
            EXPECT_EQ(Replies(link, row.body), row.replies);
            // Taken only after Replies has seen the GetVersion answer, so any code queued by the
            // row is already in place.
            const OperatorCommand taken = link.server->TakeCommand();
            EXPECT_EQ(taken.code, row.queued.code);
            EXPECT_EQ(taken.argument, row.queued.argument);
            EXPECT_EQ(taken.value, kValue);
            if (row.check) row.check(*this);
            // The seed uses counter 5, the default Replies sends, so the corpus frames match the
            // requests made.
            corpus.push_back("HVPSTART 5 " + row.body + " HVPEND");
        }
        // Runs after all rows, so one run reports every missing seed of the table, not just the
        // first.
        CheckCorpus();
    }

    // Every frame of the table is a seed of the fuzz target (after the seed's first byte,
    // which picks the target's chunk sizes); with BELVANTO_WRITE_HVP_CORPUS set, missing
    // ones are written there instead of failing.
    void CheckCorpus() {
        // A missing folder makes the iteration below yield nothing (the error_code overload does
        // not throw), so every frame then counts as missing.
        const std::string dir = std::string(BELVANTO_FIXTURES_DIR) + "/../../fuzz/hvp/corpus";
        std::set<std::string> present;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            const std::string seed = TestSupport::ReadWholeFile(entry.path().string());
            // The first byte of a seed is its chunking letter and is dropped before comparing.
            // Empty files are skipped because substr(1) on an empty string throws
            // std::out_of_range.
            if (!seed.empty()) present.insert(seed.substr(1));
        }
        const bool write = std::getenv("BELVANTO_WRITE_HVP_CORPUS") != nullptr;
        for (const std::string& frame : corpus) {
            // Frames found earlier, or written earlier in this run, are inserted into present, so
            // a frame that occurs twice is written only once.
            if (present.count(frame) != 0) continue;
            if (!write) {
                ADD_FAILURE() << "not a seed in " << dir << ": " << frame;
                continue;
            }
            std::uint32_t hash = 2166136261u;  // FNV-1a: stable names across runs
            for (unsigned char c : frame) hash = (hash ^ c) * 16777619u;
            char name[32];
            // The name is "keyword-" plus eight hex digits (16 characters), which fits the 32-byte
            // buffer.
            std::snprintf(name, sizeof(name), "keyword-%08x", hash);
            // The letter is always one of A to Z: for example, hash % 26 == 3 gives 'D'.
            const char chunking = static_cast<char>('A' + hash % 26);
            // Binary mode writes the bytes unchanged: the chunking letter followed by the frame,
            // which is the layout read back at the top of this method.
            std::ofstream(dir + "/" + name, std::ios::binary) << chunking << frame;
            present.insert(frame);
        }
    }

    std::string root;
    // Frames collected across all rows of one RunRows call, then checked against the fuzz corpus.
    std::vector<std::string> corpus;
};

// The server's side only: the controller is the recording fakes of the facets the CMD,
// VAR and PROG handlers reach (neither the settings nor the events).
class HvpServerKeywordsConcurrent : public HvpKeywordsConcurrent {
public:
    // One object derives from five recording fakes, so the calls of all of them land in a single
    // recording that Commands and CommandsNamed read.
    struct Port : TestSupport::RecordingDrives,
                  TestSupport::RecordingMotion,
                  TestSupport::RecordingPrograms,
                  TestSupport::RecordingIo,
                  TestSupport::RecordingVariables {};

    // Set in the constructor because gtest builds the fixture before calling SetUp, so the base
    // SetUp already sees the flag and builds no robot master.
    HvpServerKeywordsConcurrent() { onRecordingPort = true; }
    // Open calls this from SetUp, after construction, so the virtual call reaches this override
    // and not the base version that dereferences controller.
    Control::ControllerFacets Facets() override { return TestSupport::FacetsOf(recording); }
    void ClearRecording() override { recording.Clear(); }
    // The static_cast is valid only because the checks that call it belong to tests of this
    // fixture.
    static Port& Recording(HvpRobotFixture& f) { return static_cast<HvpServerKeywordsConcurrent&>(f).recording; }
    // The commands of one row that begin with name.
    static std::vector<std::string> Made(HvpRobotFixture& f, const std::string& name) {
        return Recording(f).CommandsNamed(name);
    }

    Port recording;
};

// Counter 5 in these replies is the default counter that Replies sends.
const std::vector<std::string> kAck{"CMDACK 5"};
const std::vector<std::string> kNone{};
std::vector<std::string> Error(const std::string& text) { return {"CMDERROR 5 " + text}; }
const std::vector<std::string> kUnparsed = Error("could not parse command");

TEST_F(HvpServerKeywordsConcurrent, OperatorKeywords) {
    // Six robot joints and nothing else, so index 6 in the ReferenceSingleJoint rows lies past the
    // end and is refused.
    recording.SetRoles(6, 0, 0, 0, 0);
    // Slots 0, 2 and 5 set, with referenceState 0, give the reply "INFO ReferencingInfo 0 Joints 1
    // 0 1 0 0 1 0 0 0 0 0 0" that both clients expect.
    recording.modules.referenceStatus[0] = recording.modules.referenceStatus[2] =
        recording.modules.referenceStatus[5] = true;
    recording.modules.referenceState = 0;
    // Allowed is reported as the first flag of the ZeroTorque reply ("True"); the second flag
    // follows zeroTorqueEnabled.
    recording.zeroTorqueAllowed = true;
    recording.brakeChannel = 21;  // engaged: only the safety logic releases it
    using Calls = std::vector<std::string>;
    // Builds a check that the row made exactly these SetGlobalSignal calls.
    auto gsig = [](const Calls& calls) {
        return [calls](HvpRobotFixture& f) { EXPECT_EQ(Made(f, "SetGlobalSignal"), calls); };
    };
    // The override rows rely on order: after the 55.5 row, every refused or passive Override must
    // leave 55.5 in place.
    auto overrideIs = [](float value) {
        return [value](HvpRobotFixture& f) { EXPECT_FLOAT_EQ(Recording(f).overridePercent, value); };
    };
    // Traced from the rows: channels parse with C base prefixes ("0x3f" gives 63, "010" gives 8),
    // and DOUT takes 0 to 63. For DOUT only the exact word "true" yields code 31, while "True" and
    // "false" yield 32, and GSIG "TRUE" sets 0. Override is held to 0 to 100 (150 gives 100, -3
    // gives 0). A passive client gets no reply and queues nothing for most keywords, but GSIG,
    // ProgramReplayMode, GetReferencingInfo and ZeroTorque still answer it. A passive ZeroTorque
    // change is neither applied nor recorded.
    const std::vector<Row> rows = {
        {true, "CMD Connect", Error("not available"), kNothing, nullptr},
        {false, "CMD Connect", kNone, kNothing, nullptr},
        {true, "CMD Disconnect", Error("not available"), kNothing, nullptr},
        {false, "CMD Disconnect", kNone, kNothing, nullptr},
        {true, "CMD DOUT 63 true", kAck, {31, 63}, nullptr},
        {true, "CMD DOUT 64 true", Error("invalid DOut channel"), kNothing, nullptr},
        {true, "CMD DOUT -1 true", Error("invalid DOut channel"), kNothing, nullptr},
        {true, "CMD DOUT 5 True", kAck, {32, 5}, nullptr},
        // The brake output is queued like any other: the main loop's refusal follows the
        // CMDACK (HvpRefusalsConcurrent).
        {true, "CMD DOUT 21 true", kAck, {31, 21}, nullptr},
        {true, "CMD DOUT 21 false", kAck, {32, 21}, nullptr},
        {true, "CMD DOUT 0x3f true", kAck, {31, 63}, nullptr},
        {true, "CMD DOUT 010 true", kAck, {31, 8}, nullptr},
        {true, "CMD DOUT abc true", Error("invalid DOut channel"), kNothing, nullptr},
        {true, "CMD DOUT 5", Error("invalid DOut channel"), kNothing, nullptr},
        {false, "CMD DOUT 5 true", kNone, kNothing, nullptr},
        {false, "CMD DOUT 64 true", kNone, kNothing, nullptr},
        {true, "CMD GSIG 99 true", kAck, kNothing, gsig({"SetGlobalSignal 99 1"})},
        {false, "CMD GSIG 98 true", kAck, kNothing, gsig({"SetGlobalSignal 98 1"})},
        {true, "CMD GSIG 7 TRUE", kAck, kNothing, gsig({"SetGlobalSignal 7 0"})},
        {true, "CMD GSIG 100 true", Error("invalid GSig channel"), kNothing, gsig({})},
        {true, "CMD GSIG x true", Error("invalid GSig channel"), kNothing, gsig({})},
        {true, "CMD ProgramReplayMode 0", kAck, {7, 0}, nullptr},
        {true, "CMD ProgramReplayMode 1", kAck, {8, 1}, nullptr},
        {true, "CMD ProgramReplayMode 2", kAck, {9, 2}, nullptr},
        {true, "CMD ProgramReplayMode 3", Error("invalid replay mode"), kNothing, nullptr},
        {true, "CMD ProgramReplayMode", Error("invalid replay mode"), kNothing, nullptr},
        // A passive client's code waits on that client.
        {false, "CMD ProgramReplayMode 1", kAck, {8, 1}, nullptr},
        {true, "CMD Reset", kAck, {10, kArg}, nullptr},
        {false, "CMD Reset", kNone, kNothing, nullptr},
        {true, "CMD Enable", kAck, {11, kArg}, nullptr},
        {false, "CMD Enable", kNone, kNothing, nullptr},
        {true, "CMD Disable", kAck, {12, kArg}, nullptr},
        {false, "CMD Disable", kNone, kNothing, nullptr},
        {true, "CMD SetJointsToZero", kAck, {13, kArg}, nullptr},
        {false, "CMD SetJointsToZero", kNone, kNothing, nullptr},
        {true, "CMD ReferenceAllJoints", kAck, {16, kArg}, nullptr},
        {false, "CMD ReferenceAllJoints", kNone, kNothing, nullptr},
        {true, "CMD MotionTypeJoint", kAck, {21, kArg}, nullptr},
        {false, "CMD MotionTypeJoint", kNone, kNothing, nullptr},
        {true, "CMD MotionTypeCartBase", kAck, {22, kArg}, nullptr},
        {false, "CMD MotionTypeCartBase", kNone, kNothing, nullptr},
        {true, "CMD MotionTypeCartTool", kAck, {23, kArg}, nullptr},
        {false, "CMD MotionTypeCartTool", kNone, kNothing, nullptr},
        {true, "CMD MotionTypePlatform", kAck, {24, kArg}, nullptr},
        {false, "CMD MotionTypePlatform", kNone, kNothing, nullptr},
        {true, "CMD ReferenceSingleJoint 2", kAck, kNothing,
         [](HvpRobotFixture& f) { EXPECT_EQ(Made(f, "ReferenceJoint"), Calls{"ReferenceJoint 2"}); }},
        // Outside the protocol's records: nothing is stopped or called.
        {true, "CMD ReferenceSingleJoint 6", kUnparsed, kNothing,
         [](HvpRobotFixture& f) { EXPECT_TRUE(Recording(f).Commands().empty()); }},
        {true, "CMD ReferenceSingleJoint -1", kUnparsed, kNothing,
         [](HvpRobotFixture& f) { EXPECT_TRUE(Recording(f).Commands().empty()); }},
        {true, "CMD ReferenceSingleJoint", kUnparsed, kNothing, nullptr},
        {false, "CMD ReferenceSingleJoint 1", kNone, kNothing,
         [](HvpRobotFixture& f) { EXPECT_TRUE(Recording(f).Commands().empty()); }},
        {true, "CMD GetReferencingInfo", {"INFO ReferencingInfo 0 Joints 1 0 1 0 0 1 0 0 0 0 0 0"}, kNothing, nullptr},
        {false, "CMD GetReferencingInfo", {"INFO ReferencingInfo 0 Joints 1 0 1 0 0 1 0 0 0 0 0 0"}, kNothing, nullptr},
        {true, "CMD Override 150", kAck, kNothing, overrideIs(100.0f)},
        {true, "CMD Override -3", kAck, kNothing, overrideIs(0.0f)},
        {true, "CMD Override 55.5", kAck, kNothing,
         [&](HvpRobotFixture& f) {
             // Checks the fake's override and, in addition, that the change marked the project for
             // an update.
             overrideIs(55.5f)(f);
             EXPECT_TRUE(f.project.IsUpdatePending());
         }},
        {true, "CMD Override abc", kUnparsed, kNothing, overrideIs(55.5f)},
        {true, "CMD Override nan", kUnparsed, kNothing, overrideIs(55.5f)},
        {true, "CMD Override inf", kUnparsed, kNothing, overrideIs(55.5f)},
        {true, "CMD Override", kUnparsed, kNothing, overrideIs(55.5f)},
        {false, "CMD Override 20", kNone, kNothing, overrideIs(55.5f)},
        {true, "CMD ZeroTorque", {"CMD ZeroTorque True False"}, kNothing, nullptr},
        {false, "CMD ZeroTorque true", {"CMD ZeroTorque True False"}, kNothing,
         [](HvpRobotFixture& f) {
             // A passive client gets the current state in its reply, but no SetZeroTorqueMode call
             // is made.
             EXPECT_FALSE(Recording(f).zeroTorqueEnabled);
             EXPECT_TRUE(Made(f, "SetZeroTorqueMode").empty());
         }},
        {true, "CMD ZeroTorque TRUE", {"CMD ZeroTorque True True"}, kNothing,
         [](HvpRobotFixture& f) {
             // The active client's "TRUE" enables it: one SetZeroTorqueMode call with 1.
             EXPECT_TRUE(Recording(f).zeroTorqueEnabled);
             EXPECT_EQ(Made(f, "SetZeroTorqueMode"), Calls{"SetZeroTorqueMode 1"});
         }},
        {false, "CMD ZeroTorque", {"CMD ZeroTorque True True"}, kNothing, nullptr},
        {true, "CMD ZeroTorque off", {"CMD ZeroTorque True False"}, kNothing, nullptr},
        {true, "CMD Gripper 40", kAck, kNothing,
         [](HvpRobotFixture& f) { EXPECT_EQ(Made(f, "SetGripperPosition"), Calls{"SetGripperPosition 40"}); }},
        {true, "CMD Gripper nan", kUnparsed, kNothing,
         [](HvpRobotFixture& f) { EXPECT_TRUE(Made(f, "SetGripperPosition").empty()); }},
        {false, "CMD Gripper 10", kNone, kNothing,
         [](HvpRobotFixture& f) { EXPECT_TRUE(Made(f, "SetGripperPosition").empty()); }},
        {true, "CMD NoSuchKeyword 1", kUnparsed, kNothing, nullptr},
        {false, "CMD NoSuchKeyword 1", kNone, kNothing, nullptr},
    };
    RunRows(rows);
}

// Runs on the robot master, with real files below the log root. The rows delete, load and upload
// files there in table order.
TEST_F(HvpKeywordsConcurrent, ProgramKeywords) {
    const std::string sentinel = root + "sentinel.txt";
    // A file above Data/, used to prove that a name climbing out of the programs folder deletes
    // nothing.
    std::ofstream(sentinel) << "keep\n";
    // Deleted by an active row later on. Until then a passive delete must leave it in place.
    std::ofstream(root + "Data/Programs/gone.xml") << "<Program/>\n";
    fs::create_directories(root + "Data/Programs/sub");
    // A program of one Wait command, so a successful load reports a count of 1.
    std::ofstream(root + "Data/Programs/sub/ok.xml")
        << "<?xml version=\"1.0\"?>\n<Program>\n  <Wait Nr=\"1\" Type=\"Time\" Seconds=\"0.5\" />\n</Program>\n";
    // The program a refused load must leave in place.
    auto keepsOk = [](HvpRobotFixture& f) {
        // Preset to "none" so that a call that writes no name fails the comparison.
        std::string name = "none";
        int count = 0;
        int point = 0;
        // Writes the loaded program's name, its command count and a third value (point) that is
        // not checked.
        f.master->GetProgramControl().Main().GetProgramInformation(&name, &count, &point);
        EXPECT_EQ(name, "sub/ok.xml");
        // One command, the single Wait in sub/ok.xml.
        EXPECT_EQ(count, 1);
    };
    // The offsets StartProgram must leave: it resets every offset to 0.
    const std::vector<float> zero(IPO::kNrOffsets, 0.0f);
    std::vector<float> partial = zero;
    // StartProgramWithOffset 1 2 3 sets the first three offsets and zeroes the rest. Refused rows
    // must leave this partial set.
    partial[0] = 1.0f;
    partial[1] = 2.0f;
    partial[2] = 3.0f;
    auto offsets = [&](const std::vector<float>& expected) {
        // expected is copied into the check. Offsets() is reached through the captured fixture, so
        // the check's own argument goes unused.
        return [&, expected](HvpRobotFixture&) { EXPECT_EQ(Offsets(), expected); };
    };
    // Rows in order: sub/ moves the browser and ../ moves it back to "". GetProgramName 0 gives
    // "sub/ 0 1" because gone.xml has been deleted by then, and index 1 gives n/a. Refused loads
    // leave sub/ok.xml loaded. UploadFileLine removes only the keyword and one space, so "  one  "
    // is stored unchanged. Passive uploads write nothing, and active ones get no direct reply.
    const std::vector<Row> rows = {
        // A folder only moves the browser: nothing is stopped or written.
        {true, "CMD LoadProgram sub/", kAck, kNothing,
         [](HvpRobotFixture& f) {
             // A folder name changes only the browser directory. The project is not marked for an
             // update.
             EXPECT_EQ(f.master->GetProgramControl().Main().GetBrowserDirectory(), "sub/");
             EXPECT_FALSE(f.project.IsUpdatePending());
         }},
        {true, "CMD LoadProgram ../", kAck, kNothing,
         [](HvpRobotFixture& f) { EXPECT_EQ(f.master->GetProgramControl().Main().GetBrowserDirectory(), ""); }},
        {true, "CMD StartProgramWithOffset 1 2 3", kAck, {2, kArg}, offsets(partial)},
        {true, "CMD StartProgramWithOffset 9 nan", kUnparsed, kNothing, offsets(partial)},
        {true, "CMD StartProgramWithOffset 9 x", kUnparsed, kNothing, offsets(partial)},
        {false, "CMD StartProgramWithOffset 9", kNone, kNothing, offsets(partial)},
        {true, "CMD StartProgram", kAck, {2, kArg}, offsets(zero)},
        {false, "CMD StartProgram", kNone, kNothing, nullptr},
        {true, "CMD PauseProgram", kAck, {3, kArg}, nullptr},
        {false, "CMD PauseProgram", kNone, kNothing, nullptr},
        {true, "CMD StopProgram", kAck, {4, kArg}, nullptr},
        {false, "CMD StopProgram", kNone, kNothing, nullptr},
        {true, "CMD DeleteProgram", kAck, kNothing,
         [](HvpRobotFixture& f) { EXPECT_TRUE(f.project.IsUpdatePending()); }},
        {true, "CMD DeleteLogicProgram", kAck, kNothing, nullptr},
        {false, "CMD DeleteLogicProgram", kNone, kNothing, nullptr},
        {false, "CMD DeleteProgram", kNone, kNothing, nullptr},
        {true, "CMD DeleteProgramFromFileSystem ../../sentinel.txt", kUnparsed, kNothing,
         [&](HvpRobotFixture&) { EXPECT_TRUE(fs::exists(sentinel)); }},
        {true, "CMD DeleteProgramFromFileSystem", kUnparsed, kNothing, nullptr},
        {false, "CMD DeleteProgramFromFileSystem gone.xml", kNone, kNothing,
         [&](HvpRobotFixture&) { EXPECT_TRUE(fs::exists(root + "Data/Programs/gone.xml")); }},
        {true, "CMD DeleteProgramFromFileSystem gone.xml", kAck, kNothing,
         [&](HvpRobotFixture&) { EXPECT_FALSE(fs::exists(root + "Data/Programs/gone.xml")); }},
        {true, "CMD GetProgramInfo", {"INFO ProgramInfo n/a 0 0"}, kNothing, nullptr},
        {false, "CMD GetProgramInfo", {"INFO ProgramInfo n/a 0 0"}, kNothing, nullptr},
        {false, "CMD GetLogicProgramInfo", {"INFO LogicProgramInfo n/a 0 0"}, kNothing, nullptr},
        {true, "CMD GetLogicProgramInfo", {"INFO LogicProgramInfo n/a 0 0"}, kNothing, nullptr},
        {true, "CMD GetProgramName 0", {"INFO ProgramName sub/ 0 1"}, kNothing, nullptr},
        {false, "CMD GetProgramName 1", {"INFO ProgramName n/a 1 1"}, kNothing, nullptr},
        {true, "CMD GetProgramName", kUnparsed, kNothing, nullptr},
        {true, "CMD LoadProgram sub/ok.xml", kAck, kNothing,
         [&](HvpRobotFixture& f) {
             IPO& ipo = f.master->GetProgramControl().Main();
             // Loading finishes asynchronously, so the check waits until loading is over and a
             // program is in place before reading its information.
             ASSERT_TRUE(HvpTest::WaitFor([&] { return !ipo.IsLoading() && ipo.IsProgramLoaded(); }));
             keepsOk(f);
         }},
        // A missing or refused name touches nothing: the loaded program stays.
        {true, "CMD LoadProgram", kUnparsed, kNothing, keepsOk},
        {true, "CMD LoadProgram ../x.xml", kUnparsed, kNothing, keepsOk},
        {true, "CMD LoadProgram /etc/x.xml", kUnparsed, kNothing, keepsOk},
        {true, "CMD LoadProgram nowhere/", kUnparsed, kNothing, keepsOk},
        {false, "CMD LoadProgram x.xml", kNone, kNothing, keepsOk},
        {true, "CMD StartAt ../sub/ok.xml 0", Error("invalid command"), kNothing, keepsOk},
        {true, "CMD LoadLogicProgram", Error("could not load logic program"), kNothing, nullptr},
        {true, "CMD LoadLogicProgram ../x.xml", Error("could not load logic program"), kNothing, nullptr},
        {false, "CMD LoadLogicProgram x.xml", kNone, kNothing, nullptr},
        {true, "CMD LoadLogicProgram none.xml", Error("could not load logic program"), kNothing,
         [](HvpRobotFixture& f) {
             // The failed logic load still leaves the logic interpreter in repeat mode with its
             // own name. It is then stopped so that the following rows start from a stopped logic
             // interpreter.
             IPO& logic = f.master->GetProgramControl().Logic();
             EXPECT_EQ(logic.GetReplayMode(), IPO::REPLAY_REPEAT);
             EXPECT_EQ(logic.GetName(), "LogicIPO");
             logic.Stop(IPO::STOP_USER, "");
         }},
        {true, "CMD StartAt main.xml", Error("invalid command"), kNothing, nullptr},
        {true, "CMD StartAt ../main.xml 0", Error("invalid command"), kNothing, nullptr},
        {true, "CMD StartAt main.xml x", Error("invalid command"), kNothing, nullptr},
        {false, "CMD StartAt main.xml 0", kNone, kNothing, nullptr},
        {true, "CMD UploadFileInit", kUnparsed, kNothing, nullptr},
        {false, "CMD UploadFileInit p.txt 1", kNone, kNothing, nullptr},
        {false, "CMD UploadFileLine a", kNone, kNothing, nullptr},
        {false, "CMD UploadFileFinish", kNone, kNothing,
         [&](HvpRobotFixture&) { EXPECT_FALSE(fs::exists(root + "Data/p.txt")); }},
        {true, "CMD UploadFileInit p.txt 1", kNone, kNothing, nullptr},
        {true, "CMD UploadFileLine   one  ", kNone, kNothing, nullptr},
        {true, "CMD UploadFileFinish", kNone, kNothing,
         [&](HvpRobotFixture&) { EXPECT_EQ(TestSupport::ReadWholeFile(root + "Data/p.txt"), "  one  \n"); }},
    };
    RunRows(rows);
    // No queued start ran, since no main loop takes the codes, so replay never started.
    EXPECT_FALSE(master->GetProgramControl().Main().IsReplayRunning());
    // Checked again after all rows, so no later row removed the file either.
    EXPECT_TRUE(fs::exists(sentinel));
}

// What the program, move, VAR and PROG handlers hand to the controller: the call and its
// values, and the answer to a refusal (their effect on a robot master is the tables below).
TEST_F(HvpServerKeywordsConcurrent, ProgramMoveVarAndProgHandTheirValuesOver) {
    using Calls = std::vector<std::string>;
    // Compares the whole recording of the row, so an extra or missing call fails the check.
    auto made = [](const Calls& calls) {
        return [calls](HvpRobotFixture& f) { EXPECT_EQ(Recording(f).Commands(), calls); };
    };
    // A check built by set changes the fake after its row has been checked, which configures the
    // next row's request: the change applies to the row below it, not the one it sits on.
    auto set = [](std::function<void(Port&)> change) {
        return [change](HvpRobotFixture& f) { change(Recording(f)); };
    };
    // Stored in lower case. "VAR SetVariableSingle Counter 7" reaches the fake as
    // "SetExistingNumber counter 7".
    recording.variables["counter"] = Programs::MemoryPosition("counter", 5.0, false);
    recording.variables["p"] = Programs::MemoryPosition("p", DataTypes::RobotState(), false);
    // The first number of StartDirectMove differs per move kind (0, 2, 4 in these rows), followed
    // by the ten values and a text naming the source. The offset call lists fifteen values, with
    // the ones not sent filled in as 0. Load and delete calls carry 0 for the main program and 1
    // for the logic one.
    const std::vector<Row> rows = {
        {true, "CMD Move Joint 0 0 90 0 90 0 1 2 3 50", kAck, kNothing,
         made({"StartDirectMove 0 0 0 90 0 90 0 1 2 3 50 HVP-Server: Move Joint"})},
        {true, "CMD Move Cart 400 0 500 0 90 0 0 0 0 20", kAck, kNothing,
         made({"StartDirectMove 2 400 0 500 0 90 0 0 0 0 20 HVP-Server: Move Cart"})},
        {true, "CMD Move RelativeTool 0 0 5 0 0 0 0 0 0 20", kAck, kNothing,
         made({"StartDirectMove 4 0 0 5 0 0 0 0 0 0 20 HVP-Server: Move RelativeTool"})},
        {true, "CMD Move Stop", kAck, kNothing, made({"StopDirectMove"})},
        {true, "CMD Move Joint 0 0 90 0 90 0 0 0 0", Error("incomplete move command"), kNothing, made({})},
        {true, "CMD StartProgramWithOffset 1 2 3", kAck, {2, kArg},
         made({"SetProgramOffsets 1 2 3 0 0 0 0 0 0 0 0 0 0 0 0"})},
        {true, "CMD StartProgram", kAck, {2, kArg}, made({"ResetProgramOffsets"})},
        {true, "CMD DeleteProgram", kAck, kNothing, made({"DeleteProgram 0"})},
        {true, "CMD DeleteLogicProgram", kAck, kNothing, made({"DeleteProgram 1"})},
        {true, "CMD DeleteProgramFromFileSystem gone.xml", kAck, kNothing, made({"DeleteProgramFile gone.xml"})},
        {true, "CMD DeleteProgramFromFileSystem ../gone.xml", kUnparsed, kNothing, made({})},
        {true, "CMD LoadProgram sub/ok.xml", kAck, kNothing,
         [](HvpRobotFixture& f) {
             // Besides the recorded load, the project is marked for an update. The refusal set
             // next is what the following LoadProgram x.xml row receives as kUnparsed.
             EXPECT_EQ(Recording(f).Commands(), Calls{"LoadProgramByName 0 sub/ok.xml"});
             EXPECT_TRUE(f.project.IsUpdatePending());
             Recording(f).namedLoad =
                 Control::CommandResult::Refused("not allowed", Control::CommandResult::Detail::NameRefused);
         }},
        {true, "CMD LoadProgram x.xml", kUnparsed, kNothing,
         [](HvpRobotFixture& f) {
             // A Folder result makes the next row, LoadLogicProgram sub/, answer with CMDACK.
             Recording(f).namedLoad = Control::CommandResult::Done(Control::CommandResult::Detail::Folder);
         }},
        {true, "CMD LoadLogicProgram sub/", kAck, kNothing, made({"LoadProgramByName 1 sub/"})},
        {true, "CMD StartAt main.xml 2", kAck, kNothing,
         [](HvpRobotFixture& f) {
             EXPECT_EQ(Recording(f).Commands(), (Calls{"StartAt main.xml 2"}));
             // With this refusal in place, "StartAt main.xml 3" on the next row is answered
             // "invalid command".
             Recording(f).startAtRefusal = "program is running";
         }},
        {true, "CMD StartAt main.xml 3", Error("invalid command"), kNothing, set([](Port& p) {
             p.startAtRefusal.clear();
             // With the refusal cleared but E-Stop set, StartAt 4 still reaches the fake and is
             // answered "invalid command". The following Move is answered "E-Stop detected" and
             // clears the flag.
             p.eStop = true;
         })},
        {true, "CMD StartAt main.xml 4", Error("invalid command"), kNothing, made({"StartAt main.xml 4"})},
        {true, "CMD Move Joint 0 0 90 0 90 0 0 0 0 50", Error("E-Stop detected"), kNothing,
         set([](Port& p) { p.eStop = false; })},
        {true, "VAR SetVariableSingle Counter 7", kAck, kNothing, made({"SetExistingNumber counter 7"})},
        {true, "VAR SetVariableSingle nothere 7", Error("variable_not_known"), kNothing,
         set([](Port& p) { p.throwOnStore = 22; })},
        {true, "VAR SetVariablePosCart p 99999 0 0 0 0 0 0 0 0", Error("Out of reach"), kNothing,
         [](HvpRobotFixture& f) {
             // The store attempt is still recorded before the failure text reaches the client.
             // Clearing throwOnStore here lets the PosJoint row below succeed.
             EXPECT_EQ(Recording(f).CommandsNamed("ReplacePosition"), Calls{"ReplacePosition p 2"});
             Recording(f).throwOnStore = 0;
         }},
        {true, "VAR SetVariablePosJoint p 1 2 3 4 5 6 7 8 9", kAck, kNothing,
         [](HvpRobotFixture& f) {
             EXPECT_EQ(Recording(f).CommandsNamed("ReplacePosition"), Calls{"ReplacePosition p 1"});
             // The ninth joint comes from the last value sent.
             EXPECT_FLOAT_EQ(Recording(f).variables.at("p").state.jointSet[8], 9.0f);
         }},
        {true, "PROG 7 JOINT 1 2 3 4 5 6 EXT 7 8 9 VEL 50", {"PROGACK 5 7"}, kNothing,
         [](HvpRobotFixture& f) {
             ASSERT_EQ(Recording(f).taught.size(), 1u);
             const Control::TaughtCommand& c = Recording(f).taught.back();
             EXPECT_EQ(c.kind, Control::TaughtCommand::Joint);
             EXPECT_EQ(c.id, 7);
             // Ten values: six joints, the three EXT values and the VEL value.
             EXPECT_EQ(std::vector<float>(c.values, c.values + 10),
                       (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 50}));
         }},
        {true, "PROG 8 DOUT 3 True", {"PROGACK 5 8"}, kNothing,
         [](HvpRobotFixture& f) {
             const Control::TaughtCommand& c = Recording(f).taught.back();
             EXPECT_EQ(c.kind, Control::TaughtCommand::DOut);
             EXPECT_EQ(c.channel, 3);
             EXPECT_TRUE(c.on);
             // The next row's PROG line reaches the fake but is refused, so the client gets
             // PROGERROR.
             Recording(f).teachAccepted = false;
         }},
        // The interpreter refuses it: not appended, and the client hears so.
        {true, "PROG 9 WAIT 500", {"PROGERROR 5 9 incomplete_argument"}, kNothing,
         made({"AppendTaughtCommand 6 9"})},
    };
    RunRows(rows);
}

TEST_F(HvpKeywordsConcurrent, MoveKeywords) {
    // The interpreter the Move rows start. The check stops it and empties it after each row, so
    // every row begins with nothing loaded.
    IPO& moveTo = master->GetProgramControl().MoveTo();
    auto moving = [&](bool loaded) {
        // moveTo is a reference into the master, which lives until TearDown, after all rows have
        // run.
        return [&moveTo, loaded](HvpRobotFixture&) {
            EXPECT_EQ(moveTo.IsProgramLoaded(), loaded);
            if (loaded) {
                EXPECT_TRUE(moveTo.IsReplayRunning());
            }
            moveTo.Stop(IPO::STOP_USER, "");
            moveTo.DeleteAll();
        };
    };
    // The word after Move decides the answer: an unknown kind ("Sideways") gets "invalid move
    // command", while a missing or non-finite value, or no kind at all, gets "incomplete move
    // command". Passive moves get no reply and start nothing.
    const std::vector<Row> rows = {
        {true, "CMD Move Joint 0 0 90 0 90 0 0 0 0 50", kAck, kNothing, moving(true)},
        {true, "CMD Move Joint 0 0 90 0 90 0 0 0 0", Error("incomplete move command"), kNothing, moving(false)},
        {true, "CMD Move Joint nan 0 90 0 90 0 0 0 0 50", Error("incomplete move command"), kNothing, moving(false)},
        {true, "CMD Move Cart 400 0 500 0 90 0 0 0 0 20", kAck, kNothing, moving(true)},
        {true, "CMD Move RelativeJoint 1 0 0 0 0 0 0 0 0 20", kAck, kNothing, moving(true)},
        {true, "CMD Move RelativeBase 0 0 -5 0 0 0 0 0 0 20", kAck, kNothing, moving(true)},
        {true, "CMD Move RelativeTool 0 0 5 0 0 0 0 0 0 20", kAck, kNothing, moving(true)},
        {true, "CMD Move RelativeTool 0 0 5 0 0 0 0 0 0 inf", Error("incomplete move command"), kNothing,
         moving(false)},
        {true, "CMD Move Sideways 1 2 3", Error("invalid move command"), kNothing, moving(false)},
        {true, "CMD Move", Error("incomplete move command"), kNothing, moving(false)},
        {true, "CMD Move Stop", kAck, kNothing, moving(false)},
        {false, "CMD Move Joint 0 0 90 0 90 0 0 0 0 50", kNone, kNothing, moving(false)},
        {false, "CMD Move Stop", kNone, kNothing, nullptr},
    };
    RunRows(rows);
}

TEST_F(HvpKeywordsConcurrent, VarMessages) {
    LogSingleton* log = LogSingleton::instance();
    // Taken before any row changes p, so the refused rows can be compared with it.
    const std::string pBefore = PosReply("p");
    auto number = [](double value) {
        // Read by the lower-case name; the fixture stored it as "Counter" with the value 5.
        return [value](HvpRobotFixture& f) {
            EXPECT_DOUBLE_EQ(f.master->GetProgramControl().Memory().GetVariable("counter").value, value);
        };
    };
    // Compares the full reply text, so any change to position or joints fails the check.
    auto pUnchanged = [&](HvpRobotFixture&) { EXPECT_EQ(PosReply("p"), pBefore); };
    // Case is ignored and names are reported in lower case. GetSystemVariable "x" is reported as
    // -1. The argument count is checked before the values: eight values with an "x" among them
    // gives wrong_nr_of_arguments_in_cmd, and nine gives value_not_valid. Passive setters and
    // requests without a name get no reply.
    const std::vector<Row> rows = {
        {true, "VAR GetNrVariable Counter", {"VARINFO ValueNrVariable counter 5"}, kNothing, nullptr},
        {false, "VAR GetNrVariable counter", {"VARINFO ValueNrVariable counter 5"}, kNothing, nullptr},
        {true, "VAR GetNrVariable nothere", {"VARERROR ValueNrVariable nothere variable_not_known"}, kNothing,
         nullptr},
        {true, "VAR GetPosVariable P", {pBefore}, kNothing, nullptr},
        {false, "VAR GetPosVariable p", {pBefore}, kNothing, nullptr},
        {true, "VAR GetPosVariable nothere", {"VARERROR ValuePosVariable nothere variable_not_known"}, kNothing,
         nullptr},
        {true, "VAR GetNrVariable", kNone, kNothing, nullptr},
        {true, "VAR GetPosVariable", kNone, kNothing, nullptr},
        {true, "VAR GetSystemVariable 4",
         {"VARINFO ValueSystemVariable 4 Value " + std::to_string(log->GetSystemVar(4))}, kNothing, nullptr},
        {false, "VAR GetSystemVariable 7", {"VARINFO ValueSystemVariable 7 Value -1"}, kNothing, nullptr},
        {true, "VAR GetSystemVariable -2", {"VARERROR ValueSystemVariable -2 variable_not_known"}, kNothing,
         nullptr},
        {true, "VAR GetSystemVariable x", {"VARERROR ValueSystemVariable -1 variable_not_known"}, kNothing,
         nullptr},
        {true, "VAR GetPersistentNrVariable", kNone, kNothing, nullptr},
        {false, "VAR GetPersistentNrVariable", kNone, kNothing, nullptr},
        {false, "VAR SetVariableSingle counter 9", kNone, kNothing, number(5.0)},
        {true, "VAR SetVariableSingle Counter 7", kAck, kNothing, number(7.0)},
        {true, "VAR SetVariableSingle newvar 1", Error("variable_not_known"), kNothing,
         [](HvpRobotFixture& f) { EXPECT_FALSE(f.master->GetProgramControl().Memory().HasVariable("newvar")); }},
        {true, "VAR SetVariableSingle counter", Error("wrong_nr_of_arguments_in_cmd"), kNothing, number(7.0)},
        {true, "VAR SetVariableSingle counter nan", Error("value_not_valid"), kNothing, number(7.0)},
        {true, "VAR SetVariablePosJoint p 0 0 90 0 90 0 0 0", Error("wrong_nr_of_arguments_in_cmd"), kNothing,
         pUnchanged},
        {true, "VAR SetVariablePosJoint p 0 0 90 0 x 0 0 0 0", Error("value_not_valid"), kNothing, pUnchanged},
        {true, "VAR SetVariablePosJoint p 0 0 90 0 x 0 0 0", Error("wrong_nr_of_arguments_in_cmd"), kNothing,
         pUnchanged},
        {true, "VAR SetVariablePosCart p 1 2 3 4 5 6 7 8 inf", Error("value_not_valid"), kNothing,
         pUnchanged},
        {true, "VAR SetVariablePosCart p 99999 0 0 0 0 0 0 0 0", Error("Out of reach"), kNothing, pUnchanged},
        {false, "VAR SetVariablePosJoint p 0 0 90 0 90 0 0 0 0", kNone, kNothing, pUnchanged},
        {false, "VAR SetVariablePosCart p 1 2 3 4 5 6 7 8 9", kNone, kNothing, pUnchanged},
        {true, "VAR SetVariablePosJoint nothere 0 0 90 0 90 0 0 0 0", Error("variable_not_known"), kNothing,
         nullptr},
        {true, "VAR SetVariablePosJoint p 0 0 90 0 90 0 0 0 0", kAck, kNothing,
         [](HvpRobotFixture& f) {
             // The third joint of the nine sent was 90.
             EXPECT_NEAR(f.master->GetProgramControl().Memory().GetVariable("p").state.jointSet[2], 90.0f, 1e-4);
         }},
        // Names are not cut to a buffer.
        {true, "VAR GetNrVariable " + std::string(900, 'N'),
         {"VARERROR ValueNrVariable " + std::string(900, 'n') + " variable_not_known"}, kNothing, nullptr},
        {true, "VAR SetVariableSingle counter" + std::string(600, 'x') + " 1", Error("variable_not_known"), kNothing,
         number(7.0)},
        {true, "VAR NoSuchKeyword x", kNone, kNothing, nullptr},
        {false, "VAR NoSuchKeyword x", kNone, kNothing, nullptr},
    };
    RunRows(rows);
}

TEST_F(HvpKeywordsConcurrent, ProgLines) {
    // Checks the program's command count and then hands the last appended command to what, when
    // what is set.
    auto last = [](int count, std::function<void(Command&)> what) {
        return [count, what](HvpRobotFixture& f) {
            auto& t = static_cast<HvpKeywordsConcurrent&>(f);
            EXPECT_EQ(t.ProgramCommands(), count);
            auto command = t.LastTaught();
            ASSERT_NE(command, nullptr);
            if (what) what(*command);
        };
    };
    auto count = [](int n) {
        return [n](HvpRobotFixture& f) { EXPECT_EQ(static_cast<HvpKeywordsConcurrent&>(f).ProgramCommands(), n); };
    };
    // The count rises only on PROGACK rows (WAIT 1, JOINT 2, RELATIVEJOINT 3, and so on). A
    // lower-case keyword is answered with counter and id 0, and a non-numeric id with id 0. For
    // the LINEAR row with VELMMS 50 the test expects a velCartesian of 75. DOUT "True" is on,
    // while "on" and an over-long word are off.
    const std::vector<Row> rows = {
        {true, "PROG 7 WAIT 500", {"PROGACK 5 7"}, kNothing,
         last(1, [](Command& c) { EXPECT_EQ(dynamic_cast<CommandWait&>(c).waitTime, 500); })},
        {true, "PROG 8 JOINT 0 0 90 0 90 0 EXT 0 0 0 VEL 50", {"PROGACK 5 8"}, kNothing,
         last(2, [](Command& c) {
             auto& joint = dynamic_cast<CommandJoint&>(c);
             // The stored command number is the id from the PROG line, 8.
             EXPECT_EQ(joint.number, 8);
         })},
        {true, "PROG 7 JOINT 1 2 3 4 5 EXT 0 0 0 VEL 50", {"PROGERROR 5 7 incomplete_argument"}, kNothing, count(2)},
        {true, "PROG 7 joint 1 2 3 4 5 6 EXT 0 0 0 VEL 50", {"PROGERROR 0 0 unknown_command"}, kNothing, count(2)},
        {true, "PROG 9 RELATIVEJOINT 1 0 0 0 0 0 EXT 0 0 0 VEL 20", {"PROGACK 5 9"}, kNothing, count(3)},
        {true, "PROG 10 LINEAR 400 0 500 0 90 0 EXT 0 0 0 VELMMS 50", {"PROGACK 5 10"}, kNothing,
         last(4, [](Command& c) { EXPECT_FLOAT_EQ(dynamic_cast<CommandLinear&>(c).velCartesian, 75.0f); })},
        {true, "PROG 10 LINEAR 400 0 500 0 90 0 EXT 0 0 0 VEL 50", {"PROGERROR 5 10 incomplete_argument"}, kNothing,
         count(4)},
        {true, "PROG 11 RELATIVELINEAR 0 0 5 20", {"PROGACK 5 11"}, kNothing, count(5)},
        {true, "PROG 12 RELATIVETOOL 0 0 5 20", {"PROGACK 5 12"}, kNothing, count(6)},
        {true, "PROG 13 GRIPPER 10 20 30", {"PROGACK 5 13"}, kNothing, count(7)},
        {true, "PROG 14 DOUT 3 True", {"PROGACK 5 14"}, kNothing, last(8, [](Command& c) {
             auto& dio = dynamic_cast<CommandDIO&>(c);
             EXPECT_EQ(dio.channel, 3);
             // Channel 3 with the exact word "True" is stored as on.
             EXPECT_TRUE(dio.state);
         })},
        {true, "PROG 15 DOUT 3 on", {"PROGACK 5 15"}, kNothing,
         last(9, [](Command& c) { EXPECT_FALSE(dynamic_cast<CommandDIO&>(c).state); })},
        {true, "PROG 7 DOUT 64 true", {"PROGERROR 5 7 incomplete_argument"}, kNothing, count(9)},
        {true, "PROG 7 DOUT -1 true", {"PROGERROR 5 7 incomplete_argument"}, kNothing, count(9)},
        {true, "PROG 7 WAIT nan", {"PROGERROR 5 7 incomplete_argument"}, kNothing, count(9)},
        {true, "PROG x WAIT 5", {"PROGERROR 5 0 incomplete_argument"}, kNothing, count(9)},
        {true, "PROG 7 GRIPPER 1 2", {"PROGERROR 5 7 incomplete_argument"}, kNothing, count(9)},
        {false, "PROG 16 WAIT 500", kNone, kNothing, count(9)},
        // The state word is compared whole, however long.
        {true, "PROG 17 DOUT 4 true" + std::string(40, 'x'), {"PROGACK 5 17"}, kNothing,
         last(10, [](Command& c) { EXPECT_FALSE(dynamic_cast<CommandDIO&>(c).state); })},
    };
    RunRows(rows);
}

// The 12-digit counter form and the teach-in example: counter and id come back as sent.
TEST_F(HvpKeywordsConcurrent, ProgAnswersWithTheClientsCounterAndId) {
    // The third argument is the counter, so the answer carries 12 instead of the default 5.
    EXPECT_EQ(Replies(*active, "PROG 7 WAIT 500", 12), std::vector<std::string>{"PROGACK 12 7"});
    EXPECT_EQ(Replies(*active, "PROG 7 DOUT 64 true", 13),
              std::vector<std::string>{"PROGERROR 13 7 incomplete_argument"});
}

// While the main program runs: outputs are refused and a start point is refused by the
// interpreter; the refusal is an answer, the connection stays.
TEST_F(HvpKeywordsConcurrent, RefusalsWhileTheProgramRunsAreAnswersAndTheClientStays) {
    // Marks the main program as running without any loop. The DOUT and StartAt refusals below
    // depend on this state.
    master->GetProgramControl().Main().SetReplayRunning(true);
    EXPECT_EQ(Replies(*active, "CMD DOUT 5 true"), Error("can not set DOut while program is running"));
    // The refused DOUT queued no code.
    EXPECT_EQ(active->server->TakeCommand().code, 0);
    EXPECT_EQ(Replies(*active, "CMD StartAt main.xml 0"), Error("invalid command"));
    // Cleared again so the closing GetProgramInfo request is answered as usual.
    master->GetProgramControl().Main().SetReplayRunning(false);
    EXPECT_TRUE(active->server->IsConnected());
    EXPECT_EQ(Replies(*active, "CMD GetProgramInfo"), std::vector<std::string>{"INFO ProgramInfo n/a 0 0"});
}

// The table holds robot joints, grippers, external axes, platform joints and I/O modules
// in that order; only robot joints and external axes are referenced, any other index is
// refused and references nothing.
TEST_F(HvpServerKeywordsConcurrent, ReferenceSingleJointTakesOnlyJointsAndExternalAxes) {
    // Counts per role: 4 + 1 + 2 + 1 + 2 = 10 entries, matching the total asserted next.
    recording.SetRoles(4, 1, 2, 1, 2);
    ASSERT_EQ(recording.modules.total, 10);
    const struct {
        int index;
        bool referenced;
    } cases[] = {
        {-1, false}, {0, true}, {1, true}, {2, true}, {3, true},  // robot joints
        {4, false},                                               // gripper
        {5, true}, {6, true},                                     // external axes
        {7, false},                                               // platform joint
        {8, false}, {9, false},                                   // I/O modules
        {10, false},                                              // past the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        recording.Clear();
        // An accepted index is answered with CMDACK and makes exactly one ReferenceJoint call. A
        // refused one makes none.
        EXPECT_EQ(Replies(*active, "CMD ReferenceSingleJoint " + std::to_string(c.index)), c.referenced ? kAck : kUnparsed);
        const auto calls = recording.CommandsNamed("ReferenceJoint");
        if (c.referenced) {
            EXPECT_EQ(calls, std::vector<std::string>{"ReferenceJoint " + std::to_string(c.index)});
        } else {
            EXPECT_TRUE(calls.empty());
        }
    }
}

// Four robot joints (indices 0 to 3) and two external axes (4 and 5). In the reply the robot
// joints fill slots 0 to 3, slots 4 and 5 stay 0, and the axes appear in slots 6 and 7, giving "1
// 1 1 1 0 0 1 1 0 0 0 0". The leading 1 is referenceState.
TEST_F(HvpServerKeywordsConcurrent, ReferencingSlotsPutExternalAxesFromSlotSix) {
    recording.SetRoles(4, 0, 2, 0, 0);
    for (int i = 0; i < 6; ++i) recording.modules.referenceStatus[i] = true;
    recording.modules.referenceState = 1;
    EXPECT_EQ(Replies(*passive, "CMD GetReferencingInfo"),
              std::vector<std::string>{"INFO ReferencingInfo 1 Joints 1 1 1 1 0 0 1 1 0 0 0 0"});
}

// A connection handed only the program facet: the program and PROG keywords reach it, and
// a keyword that reaches any other facet reaches the stand-in, which fails the test saying
// which call it was (a server never asks whether a facet is there).
class HvpProgramFacetOnlyConcurrent : public HvpRobotFixture {
public:
    HvpProgramFacetOnlyConcurrent() { onRecordingPort = true; }
    Control::ControllerFacets Facets() override { return TestSupport::FacetsOf(programs); }
    TestSupport::RecordingPrograms programs;
};

TEST_F(HvpProgramFacetOnlyConcurrent, ProgramKeywordsReachTheFakeAndAnyOtherFacetFailsLoudly) {
    EXPECT_EQ(Replies(*active, "CMD DeleteProgram"), kAck);
    EXPECT_EQ(Replies(*active, "PROG 7 WAIT 500"), std::vector<std::string>{"PROGACK 5 7"});
    // The second argument of AppendTaughtCommand is the PROG id, 7.
    EXPECT_EQ(programs.Commands(), (std::vector<std::string>{"DeleteProgram 0", "AppendTaughtCommand 6 7"}));
    programs.Clear();
    const struct {
        const char* body;
        const char* call;
    } others[] = {
        {"CMD Move Stop", "MotionCommands::StopDirectMove"},
        {"CMD Gripper 40", "MotionCommands::SetGripperPosition"},
        {"CMD GSIG 3 true", "IoCommands::SetGlobalSignal"},
        {"CMD ReferenceSingleJoint 0", "RobotStatus::GetModules"},
        {"VAR SetVariableSingle counter 7", "ProgramVariables::SetExistingNumber"},
        {"CMD GetProgramInfo", "RobotStatus::GetProgramInformation"},
    };
    for (const auto& other : others) {
        SCOPED_TRACE(other.body);
        // The failure arises on the server's thread, not the test's, so it must be caught with the
        // ON_ALL_THREADS form from gtest-spi.
        EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(Replies(*active, other.body),
                                               std::string(other.call) + " called, but the test gave no fake");
    }
    EXPECT_TRUE(programs.Commands().empty());
    // The failures were reported while the connection stayed up.
    EXPECT_TRUE(active->server->IsConnected());
}

// Without a kinematic the store cannot solve: the client gets the store's text, the
// variable stays as it was and the connection stays.
TEST_F(HvpKeywordsConcurrent, PositionSettersWithoutAKinematicAnswerTheStoresText) {
    const std::string before = PosReply("p");
    // Removing the kinematic makes both position setters fail in the store. Their texts are passed
    // on unchanged inside CMDERROR.
    master->GetProgramControl().Memory().SetKinematic(nullptr);
    EXPECT_EQ(Replies(*active, "VAR SetVariablePosCart p 400 0 500 0 90 0 0 0 0"),
              Error("ProgramMemory: cannot compute the joints of variable p: no kinematic or robot state set yet"));
    EXPECT_EQ(Replies(*active, "VAR SetVariablePosJoint p 0 0 90 0 90 0 0 0 0"),
              Error("ProgramMemory: cannot compute the pose of variable p: no kinematic set yet"));
    EXPECT_EQ(PosReply("p"), before);
    EXPECT_TRUE(active->server->IsConnected());
}

// The Cartesian setter solves for the orientation sent: the stored joints give back the new
// A through the forward kinematic; a failed solve leaves the variable as it was.
TEST_F(HvpKeywordsConcurrent, SetVariablePosCartSolvesForTheOrientationSent) {
    Programs::ProgramMemory& memory = master->GetProgramControl().Memory();
    const Programs::MemoryPosition p = memory.GetVariable("p");
    // The translation of the 4x4 pose, in elements 3, 7 and 11.
    const float x = p.state.pose.m[3], y = p.state.pose.m[7], z = p.state.pose.m[11];
    const float a = p.state.A + 10.0f;
    std::ostringstream body;
    // Sent with default stream formatting, so the server receives the rounded text values.
    body << "VAR SetVariablePosCart p " << x << ' ' << y << ' ' << z << ' ' << a << ' ' << p.state.B << ' '
         << p.state.C << " 0 0 0";
    ASSERT_EQ(Replies(*active, body.str()), kAck);

    const Programs::MemoryPosition stored = memory.GetVariable("p");
    // The check runs on a clone, so SetJoints does not change the master's own kinematic.
    std::unique_ptr<RobotKinematic> kin = master->Core().Devices().kinematic->clone();
    float joints[9];
    std::copy(stored.state.jointSet, stored.state.jointSet + 9, joints);
    kin->SetJoints(joints, false);
    DataTypes::RobotState forward;
    kin->GetPosition(&forward);
    // GetPosition fills the pose; UpdateABC is called before A, B and C are compared with what was
    // sent.
    forward.UpdateABC();
    EXPECT_NEAR(forward.A, a, 0.05);
    EXPECT_NEAR(forward.B, p.state.B, 0.05);
    EXPECT_NEAR(forward.C, p.state.C, 0.05);
    EXPECT_NEAR(forward.pose.m[3], x, 0.05);
    EXPECT_NEAR(forward.pose.m[11], z, 0.05);

    const std::string solved = PosReply("p");
    // Counter 6 separates this reply from the earlier requests, which used counter 5.
    EXPECT_EQ(Replies(*active, "VAR SetVariablePosCart p 99999 0 0 0 0 0 0 0 0", 6),
              std::vector<std::string>{"CMDERROR 6 Out of reach"});
    EXPECT_EQ(PosReply("p"), solved);
    // The failed solve left p as it was, and a read gives back the same text.
    EXPECT_EQ(Replies(*active, "VAR GetPosVariable p"), std::vector<std::string>{solved});
}

}  // namespace
