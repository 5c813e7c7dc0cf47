/*
 * Builds log objects inside a temporary data folder that is made the working directory, so each
 * test sees only its own logMessages0N.txt files. Lines go in through add, addError, addFormat and
 * the settings calls. Tests call Flush before reading files back, and empty the in-memory ring
 * with GetLogMessage until it reports zero. File and ring lines are compared after their time
 * stamps, and every file must open with the three-line header that ExpectHeader checks. Further
 * tests cover the display queue and its readers, the serious-failure callback, the PLC record, the
 * free file and path helpers, the process-wide instance, a rotation that cannot create its file,
 * and concurrent writers.
 */
#include "core/LogSingleton.h"

#include "testsupport/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using TestSupport::ScopedCwd;
using TestSupport::TempDataRoot;

namespace {

// A missing or unreadable file makes the first getline fail, so the result is an empty vector
// rather than an error.
std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Reads until GetLogMessage returns zero. Tests use it to collect the ring, and also to throw away
// lines logged during setup, such as a settings change, before the part they check.
std::vector<std::string> DrainRing(LogSingleton& log) {
    std::vector<std::string> lines;
    std::string line;
    while (log.GetLogMessage(&line) > 0) lines.push_back(line);
    return lines;
}

// Text of a log-file line after its time stamp and five blanks.
std::string FileLineText(const std::string& line) {
    // The hour field takes two or more digits, so a count beyond 99 hours still matches. For
    // example, "102:03:04:005     text" yields "text".
    static const std::regex stamp(R"(^\d{2,}:\d{2}:\d{2}:\d{3}     )");
    std::smatch m;
    // A line without a stamp comes back marked whole, so the comparison fails showing the full
    // line instead of a cut piece of it.
    if (!std::regex_search(line, m, stamp)) return "<malformed: " + line + ">";
    return line.substr(static_cast<size_t>(m.length(0)));
}

// Text of a ring line after its time stamp and one blank.
std::string RingLineText(const std::string& line) {
    // Same stamp as in files, but ring lines carry one blank after it instead of five.
    static const std::regex stamp(R"(^\d{2,}:\d{2}:\d{2}:\d{3} )");
    std::smatch m;
    if (!std::regex_search(line, m, stamp)) return "<malformed: " + line + ">";
    return line.substr(static_cast<size_t>(m.length(0)));
}

// ASSERT_GE returns from this helper only, not from the calling test, so a short file reports one
// failure and skips the index checks that would read past the end.
void ExpectHeader(const std::vector<std::string>& lines, const std::string& file) {
    ASSERT_GE(lines.size(), 3u) << file;
    EXPECT_EQ(lines[0], "JXR Belvanto LogFile.") << file;
    // The second header line must look like a ctime date: weekday, month, a day padded to two
    // columns, the time and a four-digit year.
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4})")))
        << file << ": " << lines[1];
    EXPECT_EQ(lines[2], "") << file;
}

// A temporary data root as working directory, with its own log object.
class LogFolder : public ::testing::Test {
protected:
    // Builds a separate object instead of using instance(), so ring, limits and files belong to
    // this test alone. The zero duration is the only value passed anywhere here.
    std::unique_ptr<LogSingleton> MakeLog() {
        return std::make_unique<LogSingleton>(std::chrono::milliseconds(0));
    }
    // Resolves links in the temporary path, such as a linked /tmp, so it compares equal to the
    // paths the object reports.
    std::string Canonical() const { return fs::canonical(root_.Path()).string(); }

    // root_ is declared before cwd_, so it is built first and cwd_ can take its path. On teardown
    // the working directory is restored before the folder is removed.
    TempDataRoot root_;
    ScopedCwd cwd_{root_.Path()};
};

}  // namespace

TEST_F(LogFolder, ConstructionRotatesPreviousRunAndStartsWithHeaderOnly) {
    for (int i = 1; i <= 5; ++i) {
        // Writes old files 01 to 05, each holding "old N", to act as the previous run's history.
        std::ofstream("logMessages0" + std::to_string(i) + ".txt") << "old " << i << "\n";
    }
    auto log = MakeLog();

    const auto first = ReadLines("logMessages01.txt");
    ExpectHeader(first, "01");
    EXPECT_EQ(first.size(), 3u);
    // Each old file moved up by one: file 02 now holds "old 1", and so on up to file 05, which
    // holds "old 4".
    for (int i = 2; i <= 5; ++i) {
        EXPECT_EQ(ReadLines("logMessages0" + std::to_string(i) + ".txt"),
                  std::vector<std::string>{"old " + std::to_string(i - 1)});
    }
    // Old file 05 is dropped, not moved to 06, because five files is the count in force.
    EXPECT_FALSE(fs::exists("logMessages06.txt"));
    EXPECT_EQ(log->GetLogFileCount(), 5);
    EXPECT_EQ(log->GetMaxEntries(), 5000u);
    EXPECT_EQ(log->get_programPath(), Canonical());
    // The root path is the same folder as the program path, with a trailing slash.
    EXPECT_EQ(log->get_rootPath(), Canonical() + "/");
    // Lines logged while the object was built do not reach the ring.
    std::string line = "untouched";
    // Zero is returned and the string is left as it was when the ring has nothing unread.
    EXPECT_EQ(log->GetLogMessage(&line), 0);
    EXPECT_EQ(line, "untouched");
}

TEST_F(LogFolder, ConstructionLeavesTheHistoryAloneWhenTheLastFileHoldsNoLines) {
    // A previous run that could not write its file (a full disk) left it empty or with a
    // piece of its header: the history keeps its files and file 01 starts afresh.
    const char* const leftovers[] = {"", "JXR Belvanto LogFile.\n",
                                     "JXR Belvanto LogFile.\nMon Jan  5 10:00:00 2026\n\n"};
    // Each leftover has no log line after its header, so construction must rewrite file 01 in
    // place without shifting file 02 to 03 or leaving the temporary "01.txt.new" behind.
    for (const char* leftover : leftovers) {
        SCOPED_TRACE(::testing::PrintToString(std::string(leftover)));
        // Truncating and rewriting files 01 and 02, and removing 03, gives each case the same
        // starting state, so a wrong shift is caught in the case that made it.
        std::ofstream("logMessages01.txt", std::ios::trunc) << leftover;
        std::ofstream("logMessages02.txt", std::ios::trunc) << "old 2\n";
        fs::remove("logMessages03.txt");
        // The object goes out of scope at the end of each iteration, before the next case rewrites
        // its files.
        auto log = MakeLog();
        const auto first = ReadLines("logMessages01.txt");
        ExpectHeader(first, "01");
        EXPECT_EQ(first.size(), 3u);
        EXPECT_EQ(ReadLines("logMessages02.txt"), std::vector<std::string>{"old 2"});
        EXPECT_FALSE(fs::exists("logMessages03.txt"));
        EXPECT_FALSE(fs::exists("logMessages01.txt.new"));
    }
}

TEST_F(LogFolder, RotationWith250EntriesAndThreeFiles) {
    auto log = MakeLog();
    log->SetLogFileCount(3);
    log->SetMaxEntries(250);
    // File 01 already holds the two settings lines: 249 more fill it to 251.
    const int total = 249 + 248 + 100;
    for (int i = 1; i <= total; ++i) log->add("line " + std::to_string(i));
    log->Flush();

    struct Expected {
        const char* file;
        int firstLine;  // number of the first "line N" in the file
        int lineCount;  // "line N" entries
        std::vector<std::string> leading;
    };
    const Expected files[] = {
        {"logMessages03.txt", 1, 249, {"Log file count set to 3", "Log entry count set to 250"}},
        {"logMessages02.txt", 250, 248, {}},
        {"logMessages01.txt", 498, 100, {}},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.file);
        const auto lines = ReadLines(f.file);
        ExpectHeader(lines, f.file);
        // Header plus leading plus numbered lines. For file 03 that is 3 + 2 + 249 = 254.
        ASSERT_EQ(lines.size(), 3 + f.leading.size() + static_cast<size_t>(f.lineCount));
        size_t at = 3;
        for (const auto& text : f.leading) EXPECT_EQ(FileLineText(lines[at++]), text);
        for (int n = 0; n < f.lineCount; ++n) {
            EXPECT_EQ(FileLineText(lines[at++]), "line " + std::to_string(f.firstLine + n));
        }
    }
    // Only three files exist, so the oldest content is never shifted to a fourth.
    EXPECT_FALSE(fs::exists("logMessages04.txt"));
}

TEST_F(LogFolder, ShrinkingFileCountDeletesFilesBeyondTheNewCount) {
    auto log = MakeLog();
    // Files 02 to 05 are created after construction, so only SetLogFileCount can remove any of
    // them.
    for (const char* name : {"logMessages02.txt", "logMessages03.txt", "logMessages04.txt",
                             "logMessages05.txt"}) {
        std::ofstream(name) << "x\n";
    }
    // Clears the lines from construction, so the ring check afterwards sees only what
    // SetLogFileCount wrote.
    DrainRing(*log);
    log->SetLogFileCount(3);

    EXPECT_TRUE(fs::exists("logMessages01.txt"));
    EXPECT_TRUE(fs::exists("logMessages02.txt"));
    EXPECT_TRUE(fs::exists("logMessages03.txt"));
    // Files numbered above the new count of 3 are deleted, not kept for later.
    EXPECT_FALSE(fs::exists("logMessages04.txt"));
    EXPECT_FALSE(fs::exists("logMessages05.txt"));
    const auto ring = DrainRing(*log);
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_EQ(RingLineText(ring[0]), "Log file count set to 3");
}

TEST_F(LogFolder, LimitsAreClampedAndOnlyChangesAreLogged) {
    struct Case {
        const char* what;
        void (*apply)(LogSingleton&);
        int fileCount;
        unsigned maxEntries;
        const char* logged;  // nullptr: nothing logged
    };
    // Settings clamp to a minimum of 250 entries and 2 files. A value equal to the current one
    // leaves the ring empty, and a changed value logs one line naming the result, not the request.
    const Case cases[] = {
        {"entries below minimum", [](LogSingleton& l) { l.SetMaxEntries(10); }, 5, 250,
         "Log entry count set to 250"},
        {"entries unchanged", [](LogSingleton& l) { l.SetMaxEntries(5000); }, 5, 5000, nullptr},
        {"files below minimum", [](LogSingleton& l) { l.SetLogFileCount(1); }, 2, 5000,
         "Log file count set to 2"},
        {"files unchanged", [](LogSingleton& l) { l.SetLogFileCount(5); }, 5, 5000, nullptr},
        {"files grow", [](LogSingleton& l) { l.SetLogFileCount(7); }, 7, 5000,
         "Log file count set to 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own folder and object, so one case's limits never carry into the
        // next. The object, declared last, is destroyed first.
        TempDataRoot folder;
        ScopedCwd cwd(folder.Path());
        LogSingleton log(std::chrono::milliseconds(0));
        c.apply(log);
        EXPECT_EQ(log.GetLogFileCount(), c.fileCount);
        EXPECT_EQ(log.GetMaxEntries(), c.maxEntries);
        const auto ring = DrainRing(log);
        if (c.logged == nullptr) {
            EXPECT_TRUE(ring.empty());
        } else {
            ASSERT_EQ(ring.size(), 1u);
            EXPECT_EQ(RingLineText(ring[0]), c.logged);
        }
    }
}

TEST_F(LogFolder, RingKeepsTheNewest499UnreadLines) {
    auto log = MakeLog();
    for (int i = 1; i <= 600; ++i) log->add("line " + std::to_string(i));

    std::string line;
    EXPECT_EQ(log->GetLogMessage(&line), 499);
    EXPECT_EQ(RingLineText(line), "line 102");
    EXPECT_EQ(log->GetLogMessage(&line), 498);
    EXPECT_EQ(RingLineText(line), "line 103");
    const auto rest = DrainRing(*log);
    // 497 more plus the two read above makes 499, ending at the newest line.
    ASSERT_EQ(rest.size(), 497u);
    EXPECT_EQ(RingLineText(rest.back()), "line 600");

    line = "untouched";
    EXPECT_EQ(log->GetLogMessage(&line), 0);
    EXPECT_EQ(line, "untouched");
}

TEST_F(LogFolder, LineFormsReachRingAndFile) {
    auto log = MakeLog();
    // Passed as an argument instead of captured, because only lambdas without captures convert to
    // the plain function pointer the table stores.
    const std::string longText(2000, 'x');
    struct Case {
        void (*emit)(LogSingleton&, const std::string&);
        std::string expected;
    };
    // Floats and doubles print with one decimal, so 3.14 gives 3.1 and 2.96 rounds to 3.0. An
    // unsigned value above the int range prints whole, and addFormat output of 2000 characters is
    // cut to 1023.
    const Case cases[] = {
        {[](LogSingleton& l, const std::string&) { l.add("plain"); }, "plain"},
        {[](LogSingleton& l, const std::string&) { l.add("count", -42); }, "count -42"},
        {[](LogSingleton& l, const std::string&) { l.add("speed", 3.14f); }, "speed 3.1"},
        {[](LogSingleton& l, const std::string&) { l.add("ratio", 2.96); }, "ratio 3.0"},
        {[](LogSingleton& l, const std::string&) { l.add("size", 4000000000u); },
         "size 4000000000"},
        {[](LogSingleton& l, const std::string&) { l.addError("broken"); }, "broken"},
        {[](LogSingleton& l, const std::string&) { l.addFormat("%s=%d (%.2f)", "a", 7, 0.5); },
         "a=7 (0.50)"},
        {[](LogSingleton& l, const std::string& t) { l.addFormat("%s", t.c_str()); },
         std::string(1023, 'x')},
    };
    for (const auto& c : cases) c.emit(*log, longText);
    // Flush before reading, so every emitted line is in the file.
    log->Flush();

    const auto ring = DrainRing(*log);
    const auto file = ReadLines("logMessages01.txt");
    ASSERT_EQ(ring.size(), std::size(cases));
    // The file holds the three header lines and then the eight lines in emission order, the same
    // order as the ring.
    ASSERT_EQ(file.size(), 3 + std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(RingLineText(ring[i]), cases[i].expected) << i;
        EXPECT_EQ(FileLineText(file[3 + i]), cases[i].expected) << i;
    }
}

TEST(LogTimeString, CountsFromStartWithoutWrappingHours) {
    TempDataRoot folder;
    ScopedCwd cwd(folder.Path());
    LogSingleton log(std::chrono::milliseconds(0));
    // A fresh object is read at once, so the minute field is still zero. Unlike file stamps, this
    // form expects exactly two hour digits.
    const std::string t = log.GetTimeString();
    ASSERT_TRUE(std::regex_match(t, std::regex(R"(\d{2}:\d{2}:\d{2}:\d{3})"))) << t;
    EXPECT_EQ(t.substr(0, 6), "00:00:");
}

TEST_F(LogFolder, FailureReasonGoesToServerCallbackOnlyWhenNotEmpty) {
    auto log = MakeLog();
    std::vector<std::string> sent;
    EXPECT_EQ(log->get_seriousFailReason(), "na");

    // Without a callback the reason is only stored. It is not queued: the later callback never
    // receives "51".
    log->set_seriousFailReason("51 robot ini");  // no callback installed yet: nothing sent
    log->SetServerMessageCallback([&sent](const std::string& text) { sent.push_back(text); });
    log->set_seriousFailReason("52 robot ini");
    // An empty reason replaces the stored one but is not sent, as the expected list shows.
    log->set_seriousFailReason("");
    log->ServerSetMessage("hello");

    EXPECT_EQ(sent, (std::vector<std::string>{"Serious Failure 52 robot ini", "hello"}));
    EXPECT_EQ(log->get_seriousFailReason(), "");
    // Setting reasons here leaves the operating mode normal, and a server message does not reach
    // the display queue.
    EXPECT_EQ(log->get_opMode(), OPMODE_NORMAL);
    std::string display;
    EXPECT_FALSE(log->DisplayGetMessage(&display));
}

// A front end is told what to fix: the reason, then the line; the lines of one failure are
// kept (each once, the first few), a failure after normal operation starts afresh.
TEST_F(LogFolder, SeriousFailureSendsTheLineThatSaysWhatToFixAfterItsReason) {
    auto log = MakeLog();
    std::vector<std::string> sent;
    log->SetServerMessageCallback([&sent](const std::string& text) { sent.push_back(text); });
    const std::string first = "robot file: Joint0 GearScale=\"19O\" (line 6) is not a number";
    const std::string later = "ProtocolJXRCAN: joint GearScale not found!";
    // Each call sends the reason with the "Serious Failure " prefix, then the line itself. A
    // repeated line is sent again but stored only once.
    log->SeriousFailure(first, "62 Protocol Ini file not valid");
    log->SeriousFailure(later, "62 Protocol Ini file not valid");
    log->SeriousFailure(first, "62 Protocol Ini file not valid");
    // Replaces the reason and sends it, but keeps the stored lines of the current failure.
    log->set_seriousFailReason("63 later");
    EXPECT_EQ(sent, (std::vector<std::string>{"Serious Failure 62 Protocol Ini file not valid", first,
                                              "Serious Failure 62 Protocol Ini file not valid", later,
                                              "Serious Failure 62 Protocol Ini file not valid", first,
                                              "Serious Failure 63 later"}));
    EXPECT_EQ(log->get_seriousFailReason(), "63 later");
    EXPECT_EQ(log->get_seriousFailLines(), (std::vector<std::string>{first, later}));
    // Six more distinct lines push the list to its cap, whatever kMaxSeriousFailLines is. Later
    // lines are not stored.
    for (int i = 0; i < 6; ++i) log->SeriousFailure("line " + std::to_string(i), "64 more");
    EXPECT_EQ(log->get_seriousFailLines().size(), LogSingleton::kMaxSeriousFailLines);
    // A failure after the controller ran normally again is one of its own.
    log->set_opMode(OPMODE_NORMAL);
    log->SeriousFailure("Project: CAN ID not found in DIOModule tag!", "5 .prj not valid");
    EXPECT_EQ(log->get_seriousFailLines(), std::vector<std::string>{"Project: CAN ID not found in DIOModule tag!"});
    log->set_opMode(OPMODE_NORMAL);
}

TEST_F(LogFolder, DisplayQueueKeepsTheNewestTenEvenWithoutCallback) {
    auto log = MakeLog();
    // Eleven messages into a queue of ten, with no server callback installed. The queue still
    // fills, and m1 is dropped.
    for (int i = 1; i <= 11; ++i) log->DisplayAndServerSetMessage("m" + std::to_string(i));
    std::string out;
    ASSERT_TRUE(log->DisplayGetMessage(&out));
    EXPECT_EQ(out, "m2");
}

TEST_F(LogFolder, DisplayMessageIsShownAtLeast500ms) {
    auto log = MakeLog();
    std::vector<std::string> sent;
    log->SetServerMessageCallback([&sent](const std::string& text) { sent.push_back(text); });
    // The callback gets each message at once, while the display hands them out one at a time.
    log->DisplayAndServerSetMessage("first");
    log->DisplayAndServerSetMessage("second");
    EXPECT_EQ(sent, (std::vector<std::string>{"first", "second"}));

    std::string out;
    ASSERT_TRUE(log->DisplayGetMessage(&out));
    EXPECT_EQ(out, "first");
    // The reference overload reads the same head message as the pointer overload.
    ASSERT_TRUE(log->DisplayGetMessage(out));
    EXPECT_EQ(out, "first");  // well within 500 ms: still the same message

    // 600 ms leaves a margin over the 500 ms hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_TRUE(log->DisplayGetMessage(&out));
    // Once the hold is over, the call that removes a message still returns it. Only the next call
    // moves on to "second".
    EXPECT_EQ(out, "first");  // the removing call still returns it
    ASSERT_TRUE(log->DisplayGetMessage(&out));
    EXPECT_EQ(out, "second");
}

// Each reader has its own place: a fast reader (a PLC every 5 ms) takes nothing from the
// panel (every 25 ms), and both see every message, each for at least 500 ms.
TEST_F(LogFolder, EveryDisplayReaderSeesEveryMessage) {
    auto log = MakeLog();
    for (const char* text : {"a", "b", "c"}) log->DisplayAndServerSetMessage(text);
    // The texts a reader got, each once, and when it first got each.
    struct Seen {
        std::vector<std::string> texts;
        std::vector<std::chrono::steady_clock::time_point> at;
        void Add(const std::string& text) {
            if (!texts.empty() && texts.back() == text) return;
            texts.push_back(text);
            at.push_back(std::chrono::steady_clock::now());
        }
    } panel, plc;
    // A cursor of its own keeps this reader's place apart from the default reader that the pointer
    // form uses.
    LogSingleton::DisplayCursor plcCursor;
    std::string out;
    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + std::chrono::seconds(20);
    bool panelDone = false;
    bool plcDone = false;
    // Passes run about every 5 ms, and the panel reads on every fifth, about every 25 ms. The loop
    // ends when both readers get nothing, or after 20 s so a stuck queue cannot hang the run.
    for (int pass = 0; !(panelDone && plcDone) && std::chrono::steady_clock::now() < end; ++pass) {
        if (pass % 5 == 0) {
            panelDone = !log->DisplayGetMessage(&out);
            if (!panelDone) panel.Add(out);
        }
        plcDone = !log->DisplayGetMessage(plcCursor, &out);
        if (!plcDone) plc.Add(out);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::vector<std::string> all = {"a", "b", "c"};
    for (const Seen* seen : {&panel, &plc}) {
        EXPECT_EQ(seen->texts, all);
        // Two messages held for more than 500 ms each before the third.
        if (seen->at.size() == 3u) {
            // a and b are each held at least 500 ms, so c is first seen more than 1000 ms after
            // the start.
            EXPECT_GT(seen->at[2] - begin, std::chrono::milliseconds(1000));
        }
    }
    // A reader that fell more than the queue behind goes on with the oldest message kept.
    for (int i = 1; i <= 12; ++i) log->DisplayAndServerSetMessage("m" + std::to_string(i));
    ASSERT_TRUE(log->DisplayGetMessage(plcCursor, &out));
    EXPECT_EQ(out, "m3");
    // A new cursor starts at the oldest message kept, also m3.
    LogSingleton::DisplayCursor late;
    ASSERT_TRUE(log->DisplayGetMessage(late, &out));
    EXPECT_EQ(out, "m3");
}

TEST_F(LogFolder, DisplayFilenameIsHandedOutOnce) {
    auto log = MakeLog();
    std::string out = "before";
    // With no name set, false is returned and the string is untouched.
    EXPECT_FALSE(log->DisplayGetFilename(&out));
    EXPECT_EQ(out, "before");
    log->DisplaySetFilename("Pick.xml");
    EXPECT_TRUE(log->DisplayGetFilename(out));
    EXPECT_EQ(out, "Pick.xml");
    // The name is handed out once. A second read finds nothing until DisplaySetFilename is called
    // again.
    EXPECT_FALSE(log->DisplayGetFilename(&out));
}

TEST_F(LogFolder, PlcRecordIsStoredAndChangedWhole) {
    auto log = MakeLog();
    PLCInterfaceNumbers record = log->get_plcInterfaceNr();
    EXPECT_FALSE(record.Active);
    // A fresh record starts inactive, with zeroed arrays; index 8 of RefDelay is checked.
    EXPECT_EQ(record.RefDelay[8], 0);

    record.ShutdownNumber = 7;
    // Changing the returned record leaves the stored one at 0, so the getter returns a copy.
    EXPECT_EQ(log->get_plcInterfaceNr().ShutdownNumber, 0) << "a copy, not the stored record";
    const std::uint32_t before = log->get_plcInterfaceNrVersion();
    log->set_plcInterfaceNr(record);
    // Only a change of version is checked, not by how much it grows.
    EXPECT_NE(log->get_plcInterfaceNrVersion(), before);
    // Edits the stored record in place through the function, so fields set earlier keep their
    // values.
    log->change_plcInterfaceNr([](PLCInterfaceNumbers& p) { p.JointToRef[2] = 4; });
    PLCInterfaceNumbers now;
    ASSERT_TRUE(log->try_get_plcInterfaceNr(now));
    EXPECT_EQ(now.ShutdownNumber, 7);
    EXPECT_EQ(now.JointToRef[2], 4);
}

TEST(LogFreeFunctions, HourStringFormatsDaysHoursMinutes) {
    // Minutes are split into days, hours and minutes. 1500 is 1440 + 60, giving 1 day, 1 h, 0 min,
    // and 14461 is 14400 + 61, giving 10 days, 1 h, 1 min. Days pad to three columns and widen at
    // 1000.
    const std::pair<int, const char*> cases[] = {
        {0, "  0 days   00 h   00 min"},
        {59, "  0 days   00 h   59 min"},
        {1500, "  1 days   01 h   00 min"},
        {14461, " 10 days   01 h   01 min"},
        {1440 * 1000, "1000 days   00 h   00 min"},
    };
    for (const auto& c : cases) EXPECT_EQ(GetHourString(c.first), c.second) << c.first;
}

TEST(LogFreeFunctions, FindRootDirectoryStopsAtFirstAncestorWithData) {
    TempDataRoot root;  // holds Data/
    const std::string base = fs::canonical(root.Path()).string();
    // D has a Data folder with bin below it. E has a file named Data, and F has a folder named
    // Data.txt, so neither counts. The walk from E or F goes on up to base, which holds Data.
    fs::create_directories(base + "/D/Data");
    fs::create_directories(base + "/D/bin/deep");
    fs::create_directories(base + "/E/bin");
    fs::create_directories(base + "/F/Data.txt");  // not named Data
    std::ofstream(base + "/E/Data") << "a file, not a directory";

    // A folder outside the temporary data root, so no ancestor holds Data. mkdtemp overwrites the
    // Xs in place, and pattern then names the folder removed at the end.
    char pattern[] = "/tmp/belvanto-nodata-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string noData = fs::canonical(pattern).string() + "/bin";
    fs::create_directories(noData);

    // The search walks up from the given path to the first folder holding a Data directory and
    // returns it with a trailing slash. With none found, as for noData or the nonexistent
    // "relative", the given path comes back with a slash added.
    const std::pair<std::string, std::string> cases[] = {
        {base + "/D/bin", base + "/D/"},
        {base + "/D/bin/deep", base + "/D/"},
        {base + "/D", base + "/D/"},
        {base + "/E/bin", base + "/"},
        {base + "/F", base + "/"},
        {noData, noData + "/"},
        {"relative", "relative/"},
    };
    for (const auto& c : cases) EXPECT_EQ(findRootDirectory(c.first), c.second) << c.first;
    fs::remove_all(pattern);
}

TEST(LogFreeFunctions, FileHelpersMoveOnlyOntoFreeNames) {
    TempDataRoot root;
    const std::string a = root.WriteFile("a.txt", "A");
    const std::string b = root.WriteFile("b.txt", "B");
    const std::string c = root.Path() + "/c.txt";

    EXPECT_TRUE(fileExists(a));
    EXPECT_FALSE(fileExists(c));
    // The file is not moved because the target name is taken: both files keep their contents.
    moveFile(a, b);  // target present: silently left alone
    EXPECT_EQ(TestSupport::ReadWholeFile(a), "A");
    EXPECT_EQ(TestSupport::ReadWholeFile(b), "B");
    moveFile(a, c);
    EXPECT_FALSE(fileExists(a));
    EXPECT_EQ(TestSupport::ReadWholeFile(c), "A");
    deleteFile(c);
    EXPECT_FALSE(fileExists(c));
    // A second delete of a missing file must neither throw nor abort.
    deleteFile(c);  // missing: nothing happens
}

TEST(LogProcessWide, InstanceIsOneObjectWithDataRoot) {
    LogSingleton* log = LogSingleton::instance();
    ASSERT_NE(log, nullptr);
    // Every call returns the same object.
    EXPECT_EQ(log, LogSingleton::instance());
    const std::string root = log->get_rootPath();
    ASSERT_FALSE(root.empty());
    EXPECT_EQ(root.back(), '/');

    const std::string address = log->getIPAdress();
    // rfind with start 0 only matches at position 0, so this checks that the text begins with the
    // prefix.
    EXPECT_EQ(address.rfind("Running on IP address: ", 0), 0u);
    // The reported address must not be the loopback one.
    EXPECT_EQ(address.find("127.0.0.1"), std::string::npos);
    EXPECT_LE(address.size(), 511u);
}

namespace {

// Sets the immutable flag on a directory for its lifetime, so renames in it fail even
// for root. Not every file system or container allows it.
class ImmutableDirectory {
public:
    // Each step that fails leaves active_ false. The descriptor is still closed in the destructor
    // if it was opened.
    explicit ImmutableDirectory(const std::string& path) {
        fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd_ < 0) return;
        // Saves the current flags, so the destructor puts back exactly these and adds nothing.
        if (ioctl(fd_, FS_IOC_GETFLAGS, &flags_) != 0) return;
        int flags = flags_ | FS_IMMUTABLE_FL;
        // Succeeds only when the file system and privileges allow it. The test skips otherwise.
        active_ = ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ~ImmutableDirectory() {
        // Clears the flag before closing, so the folder can be written and removed later.
        if (active_) ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
        if (fd_ >= 0) close(fd_);
    }
    bool Active() const { return active_; }

private:
    int fd_ = -1;
    int flags_ = 0;
    bool active_ = false;
};

}  // namespace

TEST_F(LogFolder, ANewFileThatCannotBeCreatedLeavesTheCurrentOneGoingOn) {
    auto log = MakeLog();
    // With 250 entries, file 01 holds the settings line followed by lines.
    log->SetMaxEntries(250);
    // Clears the settings line from the ring, so the ring holds only the 460 lines and the notice.
    DrainRing(*log);
    {
        ImmutableDirectory frozen(root_.Path());
        // With the flag unset, renames succeed and the test would check nothing, so it is skipped.
        if (!frozen.Active()) GTEST_SKIP() << "cannot make the folder immutable here";
        // With the settings line counted, line 250 rotates: the new file cannot be created,
        // so nothing moves and file 01 goes on. The rotation is tried again 100 lines
        // later (line 349), without a second line about it.
        for (int i = 1; i <= 400; ++i) log->add("line " + std::to_string(i));
        // Flushed before the block ends, while the folder is still frozen.
        log->Flush();
    }
    // Free again: the next try (line 449) rotates.
    for (int i = 401; i <= 460; ++i) log->add("line " + std::to_string(i));
    log->Flush();

    const std::string notice =
        "Log: could not open a new log file (Operation not permitted), 'logMessages01.txt' goes on";
    const auto ring = DrainRing(*log);
    // 460 lines plus one notice. That is under the ring's 499, so nothing was overwritten.
    ASSERT_EQ(ring.size(), 461u);
    EXPECT_EQ(RingLineText(ring[249]), "line 250");
    // The notice follows the line that triggered the rotation, and the failed try at 349 adds no
    // second notice.
    EXPECT_EQ(RingLineText(ring[250]), notice);
    EXPECT_EQ(RingLineText(ring.back()), "line 460");

    const auto history = ReadLines("logMessages02.txt");
    ExpectHeader(history, "02");
    ASSERT_EQ(history.size(), 3u + 1u + 250u + 1u + 199u);
    EXPECT_EQ(FileLineText(history[3]), "Log entry count set to 250");
    EXPECT_EQ(FileLineText(history[253]), "line 250");
    EXPECT_EQ(FileLineText(history[254]), notice);
    EXPECT_EQ(FileLineText(history.back()), "line 449");
    const auto current = ReadLines("logMessages01.txt");
    ExpectHeader(current, "01");
    ASSERT_EQ(current.size(), 3u + 11u);
    EXPECT_EQ(FileLineText(current[3]), "line 450");
    EXPECT_FALSE(fs::exists("logMessages03.txt"));
    // One rotation made only file 02, and no temporary file is left from the failed tries.
    EXPECT_FALSE(fs::exists("logMessages01.txt.new"));
}

TEST_F(LogFolder, ConcurrentWritersRingReaderAndDisplayReader) {
    auto log = MakeLog();
    // 800 writer lines against 250 entries a file need about four files. That fits the default
    // five, so no line is lost to deletion and each can be found below.
    log->SetMaxEntries(250);
    DrainRing(*log);

    constexpr int kWriters = 8;
    constexpr int kLines = 100;
    std::atomic<bool> writersDone{false};
    std::vector<std::string> ringLines;
    std::vector<std::string> displayed;

    std::thread ringReader([&] {
        std::string line;
        while (true) {
            // Reads the flag before draining. If writers had finished, this drain sees all their
            // lines before the loop exits. Checking after the drain could exit with lines still
            // unread.
            const bool done = writersDone.load();
            while (log->GetLogMessage(&line) > 0) ringLines.push_back(line);
            if (done) break;
            std::this_thread::yield();
        }
    });
    std::thread displayReader([&] {
        std::string message;
        while (!writersDone.load()) {
            if (log->DisplayGetMessage(&message)) displayed.push_back(message);
            (void)log->get_opMode();
            (void)log->get_seriousFailReason();
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        // Captures the unique_ptr by reference. It outlives every thread because all are joined
        // before the test ends.
        writers.emplace_back([&log, w] {
            for (int i = 0; i < kLines; ++i) {
                log->add("w" + std::to_string(w) + " line " + std::to_string(i));
                if (i % 10 == 0) {
                    log->DisplayAndServerSetMessage("w" + std::to_string(w) + " msg");
                    log->set_seriousFailReason("reason " + std::to_string(w));
                }
            }
        });
    }
    for (auto& t : writers) t.join();
    writersDone.store(true);
    ringReader.join();
    displayReader.join();
    log->Flush();

    // The ring reader kept up or lost the oldest lines, but never saw a torn line or lines
    // of one writer out of order.
    const std::regex lineForm(R"(w(\d) line (\d+))");
    std::map<int, int> lastSeen;
    // The ring keeps 499 of 800, so the reader may have lost the oldest lines. Only whole lines
    // and rising numbers within each writer are checked.
    for (const auto& l : ringLines) {
        std::smatch m;
        const std::string text = RingLineText(l);
        ASSERT_TRUE(std::regex_match(text, m, lineForm)) << l;
        const int w = std::stoi(m[1]);
        const int n = std::stoi(m[2]);
        if (lastSeen.count(w)) {
            EXPECT_GT(n, lastSeen[w]);
        }
        lastSeen[w] = n;
    }
    for (const auto& d : displayed) {
        EXPECT_TRUE(std::regex_match(d, std::regex(R"(w\d msg)"))) << d;
    }
    // Whichever writer set the reason last, the text must be whole.
    EXPECT_TRUE(std::regex_match(log->get_seriousFailReason(), std::regex(R"(reason \d)")));

    // Every line sits whole, exactly once, in the rotated files.
    std::multiset<std::string> inFiles;
    for (const char* name : {"logMessages01.txt", "logMessages02.txt", "logMessages03.txt",
                             "logMessages04.txt", "logMessages05.txt"}) {
        if (!fs::exists(name)) continue;
        const auto lines = ReadLines(name);
        ExpectHeader(lines, name);
        // The settings line also lands in this set. Only the writer lines are counted below.
        for (size_t i = 3; i < lines.size(); ++i) inFiles.insert(FileLineText(lines[i]));
    }
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kLines; ++i) {
            const std::string text = "w" + std::to_string(w) + " line " + std::to_string(i);
            // Exactly once, so no line was lost or written twice by a rotation under contention.
            EXPECT_EQ(inFiles.count(text), 1u) << text;
        }
    }
}
