// Program files in the running controller, driven over HVP and with the simulated serial
// panel's store key (button 95, operator code 83): the store key never destroys a program
// the loaded one calls, a file with nothing to run is not "loaded", text that cannot be
// read exactly is refused with the attribute named, a save on a full disk names the
// failed write, and changes that cannot be saved at an orderly stop are told to the client.

#include "app_process_support.h"
#include "testsupport/HvpTestClient.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#if defined(BELVANTO_BINARY) && defined(BELVANTO_PANELSIM_PROGRAM)

namespace {

namespace fs = std::filesystem;
using AppTest::BelvantoProcess;
using AppTest::ChildProcess;
using AppTest::ReadFile;
using TestSupport::HvpTestClient;

// Each test copies the app fixture data root, writes its program files under Data/Programs, then
// starts a panel simulator and a controller with no drives, and drives them with HVP requests and
// panel key presses. Results are judged from MESSAGE frames, the controller's output and the files
// on disk. While the write-fault file exists, the tests expect the controller's writes to fail
// with "No space left on device". Load and Store clear the received frames first, so only answers
// to the current request match. kWaitMs bounds every wait.
constexpr int kWaitMs = 60000;  // sanitizer builds start slowly

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Two commands, so storing it answers "2 Cmds written". It is also the old storage01.xml content
// that a failed save must leave intact.
const char kTwoCommands[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Program>\n"
    "<Comment Nr=\"1\" Descr=\"good\"/>\n"
    "<Wait Nr=\"2\" Type=\"Time\" Seconds=\"0.5\"/>\n"
    "</Program>\n";

class AppProgramFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixture may lack a Programs folder, so it is created before any Write. good.xml
        // exists in every test.
        p.CopyDataRoot(std::string(BELVANTO_FIXTURES_DIR) + "/app");
        programs = p.root + "/Data/Programs/";
        fs::create_directories(programs);
        // The flag lies in p.dir, outside the data root, and does not exist until DiskFull(true)
        // writes it.
        flag = p.dir + "/write-fault";
        Write("good.xml", kTwoCommands);
    }
    void TearDown() override {
        client.Close();
        p.Stop(10000);
        panel.Stop();
    }

    void Write(const std::string& name, const std::string& content) { std::ofstream(programs + name) << content; }

    // The controller with the panel simulator on the robot file's "DisplayPort", no drives.
    void StartController() {
        // The controller starts only after the simulator's symlink exists, so the link is there
        // when the controller opens the port.
        const std::string link = p.root + "/panel.tty";
        panel.Start({BELVANTO_PANELSIM_PROGRAM, "--link", link}, {}, p.dir, p.dir + "/panel.txt", true);
        ASSERT_TRUE(AppTest::WaitUntil([&] { return fs::is_symlink(link); }, kWaitMs)) << panel.Output();
        // No hub listens on that socket, so no drives connect and only program, panel and file
        // handling are exercised.
        p.Start({"BELVANTO_CAN_HUB=" + p.dir + "/no_hub.sock", "BELVANTO_WRITE_FAULT_FILE=" + flag});
        ASSERT_TRUE(p.WaitForOutput([](const std::string& o) { return Has(o, "RobotMainLoop is executing"); }, kWaitMs))
            << p.Output();
        ASSERT_TRUE(client.Connect(p.hvpPort, kWaitMs)) << p.Output();
        ASSERT_TRUE(client.WaitFor("CMD Active true", kWaitMs).has_value()) << p.Output();
    }
    void DiskFull(bool on) {
        if (on) {
            std::ofstream(flag) << "on\n";
        } else {
            fs::remove(flag);
        }
    }
    // The first MESSAGE from now on that starts with one of the texts; "" when none came.
    std::string Message(const std::vector<std::string>& starts) {
        // Only frames whose payload starts with "MESSAGE " plus one of the starts match. substr(8)
        // drops that 8-character prefix, so "MESSAGE 2 Cmds written" becomes "2 Cmds written".
        const auto frame = client.WaitForFrame(
            [&](const HvpTestClient::Frame& f) {
                for (const std::string& s : starts) {
                    if (f.payload.rfind("MESSAGE " + s, 0) == 0) return true;
                }
                return false;
            },
            kWaitMs);
        return frame ? frame->payload.substr(8) : std::string();
    }
    // A sub-program's own "Program loaded" comes before its caller's: only name's counts.
    std::string Load(const std::string& name) {
        // Without clearing, a message left from an earlier load of the same name would match at
        // once.
        client.ClearReceived();
        EXPECT_TRUE(client.Send(++counter, "CMD LoadProgram " + name));
        // Success, an empty file and a parse error each have a start here, so every outcome
        // returns at once instead of waiting out kWaitMs.
        return Message({"Program loaded: " + name, "Nothing loaded", "Could not parse program " + name});
    }
    std::string ProgramInfo() {
        // The received frames are not cleared here, so the INFO frame returned is whichever
        // WaitFor finds among the frames received so far.
        EXPECT_TRUE(client.Send(++counter, "CMD GetProgramInfo"));
        const auto frame = client.WaitFor("INFO ProgramInfo", kWaitMs);
        return frame ? frame->payload : std::string();
    }
    // The panel's store key; the first answer the clients get for it.
    std::string Store() {
        client.ClearReceived();
        // The panel was started with an input pipe, so typing fails only if that pipe is gone.
        EXPECT_TRUE(panel.Type("button 95\n"));
        // These starts cover the refusals, the write failure and the counts of the one- and
        // two-command programs these tests store.
        return Message({"Not written", "Could not write", "No Program", "Program cannot", "1 Cmds", "2 Cmds"});
    }

    BelvantoProcess p;
    ChildProcess panel;
    HvpTestClient client;
    std::string programs, flag;
    // Each Send takes the next number. AnOrderlyStop waits for the CMDACK of the last one.
    int counter = 100;
};

TEST_F(AppProgramFiles, TheStoreKeyNeverOverwritesASubProgramOfTheLoadedProgram) {
    const std::string routine =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Program>\n<Wait Nr=\"1\" Type=\"Time\" Seconds=\"1\"/>\n</Program>\n";
    Write("storage01.xml", routine);
    Write("main.xml",
          "<Program>\n<Comment Nr=\"1\" Descr=\"main\"/>\n<Sub Nr=\"2\" File=\"storage01.xml\"/>\n</Program>\n");
    Write("outer.xml", "<Program>\n<Sub Nr=\"1\" File=\"main.xml\"/>\n</Program>\n");
    ASSERT_NO_FATAL_FAILURE(StartController());

    // Called directly, and through a sub-program of its own.
    for (const char* name : {"main.xml", "outer.xml"}) {
        SCOPED_TRACE(name);
        // outer.xml calls main.xml, which calls storage01.xml. The refusal still names main.xml,
        // the direct caller, when outer.xml is loaded.
        ASSERT_EQ(Load(name), std::string("Program loaded: ") + name) << p.Output();
        EXPECT_EQ(Store(), "Not written: storage01.xml is a sub program of main.xml") << p.Output();
        EXPECT_EQ(ReadFile(programs + "storage01.xml"), routine);
    }
    // The output names the caller that blocked the write.
    EXPECT_TRUE(Has(p.Output(), "IPO:    Cannot write program file " + programs + "storage01.xml: main.xml calls it"))
        << p.Output();
    // Both still load.
    EXPECT_EQ(Load("storage01.xml"), "Program loaded: storage01.xml");
    EXPECT_EQ(Load("main.xml"), "Program loaded: main.xml");

    // A program that calls no such file is stored.
    ASSERT_EQ(Load("good.xml"), "Program loaded: good.xml");
    // The store replaces storage01.xml with good.xml's two commands, and the next load shows the
    // new file still parses.
    EXPECT_EQ(Store(), "2 Cmds written");
    EXPECT_EQ(Load("storage01.xml"), "Program loaded: storage01.xml");
}

TEST_F(AppProgramFiles, AFileWithNoCommandIsNotLoadedAndThePreviousProgramStays) {
    struct Case {
        const char* content;
        const char* why;
    };
    // A Header alone, an empty element and a comment alone each count as no command.
    const Case cases[] = {
        {"<Program>\n<Header Software=\"V980-13-030\" RobotType=\"AppBot\"/>\n</Program>\n",
         "it holds no command, only a Header"},
        {"<Program/>\n", "the Program element is empty"},
        {"<?xml version=\"1.0\"?>\n<Program>\n  <!-- nothing yet -->\n</Program>\n", "the Program element is empty"},
    };
    int n = 0;
    for (const Case& c : cases) Write("nothing" + std::to_string(n++) + ".xml", c.content);
    ASSERT_NO_FATAL_FAILURE(StartController());
    ASSERT_EQ(Load("good.xml"), "Program loaded: good.xml");
    const std::string before = ProgramInfo();
    // The name and the command count 2 identify the program that must survive the failed loads.
    ASSERT_TRUE(Has(before, "INFO ProgramInfo good.xml 2 ")) << before;

    n = 0;
    for (const Case& c : cases) {
        const std::string name = "nothing" + std::to_string(n++) + ".xml";
        SCOPED_TRACE(name);
        EXPECT_EQ(Load(name), "Nothing loaded from " + name + ": " + c.why);
        EXPECT_EQ(ProgramInfo(), before);
        // Load cleared the frames, so these are only this load's and ProgramInfo's frames. None
        // may claim a load.
        for (const auto& f : client.Received()) EXPECT_FALSE(Has(f.payload, "Program loaded")) << f.payload;
    }
}

TEST_F(AppProgramFiles, TextThatCannotBeReadExactlyIsRefusedWithItsAttributeAndGoodTextIsSavedExactly) {
    struct Case {
        const char* element;  // the one command of the file, at line 2
        const char* reason;   // "" when it loads
    };
    const Case cases[] = {
        {R"(<If Nr="1" Condition="(p.x &gt; 1) or din2 &x"/><EndIf/>)",
         "If at line 2: attribute 'Condition': a bare '&' (written as &amp; it stays an '&')"},
        {R"(<Comment Nr="1" Descr="&quot;A&quot; & B"/>)",
         "Comment at line 2: attribute 'Descr': a bare '&' (written as &amp; it stays an '&')"},
        {R"(<Comment Nr="1" Descr="a &lt b"/>)", "Comment at line 2: attribute 'Descr': entity '&lt' without ';'"},
        {R"(<Comment Nr="1" Descr="x_y_z&#1;"/>)",
         "Comment at line 2: attribute 'Descr': character reference '&#1;' is control character U+0001"},
        {R"(<Comment Nr="1" Descr="ab&#0;cd"/>)", "Comment at line 2: attribute 'Descr': character reference '&#0;' is NUL"},
        {"<Comment Nr=\"1\" Descr=\"esc\x1b\"/>", "Comment at line 2: attribute 'Descr': control character U+001B"},
        {R"(<Comment Nr="1" Descr="&quot;A&quot; &amp; B&#9;&#x263A;&lt;"/>)", ""},
    };
    int n = 0;
    for (const Case& c : cases) Write("text" + std::to_string(n++) + ".xml", std::string("<Program>\n") + c.element + "\n</Program>\n");
    ASSERT_NO_FATAL_FAILURE(StartController());

    n = 0;
    for (const Case& c : cases) {
        const std::string name = "text" + std::to_string(n++) + ".xml";
        SCOPED_TRACE(name);
        if (*c.reason != '\0') {
            EXPECT_EQ(Load(name), "Could not parse program " + name + ": " + c.reason);
            continue;
        }
        // Only the loadable case reaches Store. The stored text must then load again as
        // storage01.xml.
        ASSERT_EQ(Load(name), "Program loaded: " + name);
        ASSERT_EQ(Store(), "1 Cmds written");
        // Entities where the text needs them, the rest as characters: the same text.
        EXPECT_TRUE(Has(ReadFile(programs + "storage01.xml"), "Descr=\"&quot;A&quot; &amp; B&#9;\u263A&lt;\""))
            << ReadFile(programs + "storage01.xml");
        EXPECT_EQ(Load("storage01.xml"), "Program loaded: storage01.xml");
    }
}

TEST_F(AppProgramFiles, ASaveOnAFullDiskNamesTheWriteAndKeepsTheOldFile) {
    Write("storage01.xml", kTwoCommands);
    Write("one.xml", "<Program>\n<Comment Nr=\"1\" Descr=\"one\"/>\n</Program>\n");
    ASSERT_NO_FATAL_FAILURE(StartController());
    ASSERT_EQ(Load("one.xml"), "Program loaded: one.xml");

    DiskFull(true);
    // The answer names the target file and the system error, not a generic failure.
    EXPECT_EQ(Store(), "Could not write storage01.xml: No space left on device");
    EXPECT_TRUE(Has(p.Output(), "IPO:    Cannot write program file " + programs +
                                    "storage01.xml: No space left on device"))
        << p.Output();
    // The generic "cannot be written" text must not appear in place of the named cause.
    EXPECT_FALSE(Has(p.Output(), "cannot be written to a file")) << p.Output();
    EXPECT_EQ(ReadFile(programs + "storage01.xml"), kTwoCommands);
    // A failed write must leave neither a changed target nor a temporary file next to it.
    EXPECT_FALSE(fs::exists(programs + "storage01.xml.tmp"));

    DiskFull(false);
    // Removing the flag is enough for the same store to succeed, with one.xml's comment now in
    // storage01.xml.
    EXPECT_EQ(Store(), "1 Cmds written");
    EXPECT_TRUE(Has(ReadFile(programs + "storage01.xml"), "Descr=\"one\""));
}

TEST_F(AppProgramFiles, AnOrderlyStopTellsTheClientWhatItCouldNotSave) {
    ASSERT_NO_FATAL_FAILURE(StartController());
    const std::string project = p.root + "/Data/Projects/App.prj";
    const std::string robotFile = p.root + "/Data/Robots/AppBot/AppBot.xml";
    const std::string storage = p.root + "/variableStorage.xml";

    DiskFull(true);
    // Each change goes to a different file: limits to the robot file, the box to the project file,
    // the variable to the counters storage.
    ASSERT_TRUE(client.Send(++counter, "CONFIG SetKinematicLimits -100 100 -50 450 -5 250"));
    ASSERT_TRUE(client.Send(++counter, "CONFIG SetVBox True -555 555 -444 444 0 777"));
    ASSERT_TRUE(client.Send(++counter, "VAR SetVariableSingle #parts-good 9"));
    // Only the last request's CMDACK is awaited.
    ASSERT_TRUE(client.WaitFor("CMDACK " + std::to_string(counter), kWaitMs).has_value());
    // The box waits for the project write's debounce: still pending at the stop.
    client.ClearReceived();
    // Clearing first means the messages checked below can only come from the stop.
    p.Signal(SIGTERM);

    // Every frame up to the close: the messages of the exit come before it.
    EXPECT_TRUE(client.WaitClosed(kWaitMs));
    const std::vector<std::string> messages = client.PayloadsStartingWith("MESSAGE ");
    // The text between "(" and the common ending may vary, so a message matches by its start and
    // its end only.
    auto heard = [&](const std::string& start, const std::string& end) {
        for (const std::string& m : messages) {
            if (m.rfind("MESSAGE " + start, 0) == 0 && m.size() >= end.size() &&
                m.compare(m.size() - end.size(), end.size(), end) == 0) {
                return true;
            }
        }
        return false;
    };
    // The ending includes the closing parenthesis that follows the system error.
    const std::string full = "No space left on device); the change is lost";
    EXPECT_TRUE(heard("Counters file " + storage + " could not be saved (", full)) << ::testing::PrintToString(messages);
    EXPECT_TRUE(heard("Robot file " + robotFile + " could not be saved (", full)) << ::testing::PrintToString(messages);
    EXPECT_TRUE(heard("Project file " + project + " could not be saved (", full)) << ::testing::PrintToString(messages);
    const int status = p.WaitForExit(30000);
    ASSERT_NE(status, -1) << "belvanto did not end after SIGTERM";
    // Failed saves must not change the exit: status 0 after SIGTERM.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string out = p.Output();
    EXPECT_TRUE(Has(out, "ProjectManager: Error while updating project file: ")) << out;
    EXPECT_TRUE(Has(out, "RobotMaster: pending change of robot configuration file " + robotFile + " not saved")) << out;
    EXPECT_TRUE(Has(out, "LogSingleton: Could not write persistent variables to " + storage +
                             ": No space left on device; the change is lost"))
        << out;
    // Not kept: the files hold what they held before.
    EXPECT_FALSE(Has(ReadFile(project), "-555"));
    // The values sent while the disk was full appear in none of the three files.
    EXPECT_FALSE(Has(ReadFile(storage), "PartsGood=\"9\""));
    EXPECT_FALSE(Has(ReadFile(robotFile), "A1Min=\"-100\""));
}

}  // namespace

#endif
