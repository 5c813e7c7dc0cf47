// A saved program survives a power cut: its data is synced before the rename that puts it
// in place, and the folder after it. Shown on a trace of the system calls (strace) of this
// test binary running the save alone.

#include "IpoTestSupport.h"

#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr char kSavedName[] = "synced.xml";

// Runs only inside the trace below (started with --gtest_also_run_disabled_tests).
TEST(WriterSyncTrace, DISABLED_SaveOneProgram) {
    IpoTest::SetFixtureRobot();
    fs::create_directories(IpoTest::ProgramsDir());
    IpoTest::Memory mem;
    auto ipo = IpoTest::MakeIpo(&mem.memory);
    ipo->AddCommandWait(1, 100);
    ASSERT_EQ(ipo->WriteXMLFile(0, kSavedName), 1);
}

TEST(WriterSyncTrace, TheProgramIsSyncedBeforeItsRenameAndTheFolderAfter) {
    if (std::system("strace -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    TestSupport::TempDataRoot scratch;
    const std::string trace = scratch.Path() + "/trace.txt";
    const std::string output = scratch.Path() + "/child.txt";
    // Under an emulator the trace is the emulator's: it makes the same calls on the guest's behalf.
    std::string self;
    for (const std::string& word : TestSupport::WithEmulator({fs::read_symlink("/proc/self/exe").string()})) {
        self += (self.empty() ? "'" : " '") + word + "'";
    }
    const std::string command = "strace -f -qq -e trace=openat,open,fsync,fdatasync,rename,renameat,renameat2 -o '" +
                                trace + "' " + self +
                                " --gtest_also_run_disabled_tests --gtest_filter=WriterSyncTrace.DISABLED_SaveOneProgram"
                                " > '" + output + "' 2>&1";
    const int status = std::system(command.c_str());
    const std::string childOutput = TestSupport::ReadWholeFile(output);
    if (childOutput.find("ptrace") != std::string::npos || !fs::exists(trace)) {
        GTEST_SKIP() << "strace cannot trace here: " << childOutput;
    }
    ASSERT_EQ(status, 0) << childOutput;

    std::vector<std::string> lines;
    {
        std::ifstream in(trace);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    // "<pid> openat(AT_FDCWD, \".../synced.xml.tmp\", O_WRONLY|...) = 5"
    const std::regex openTemporary(std::string(R"(open(at)?\(.*/)") + kSavedName + R"(\.tmp", .*O_WRONLY.*\) = (\d+))");
    const std::regex renameToTarget(std::string(R"(rename(at2?)?\(.*/)") + kSavedName + R"(\.tmp", .*/)" + kSavedName +
                                    R"(".*\) = 0)");
    const std::regex openFolder(R"(open(at)?\(.*[/"]Data/Programs", O_RDONLY\|.*O_DIRECTORY.*\) = (\d+))");
    int tmpFd = -1;
    int folderFd = -1;
    size_t dataSync = 0, rename = 0, folderSync = 0;
    std::smatch m;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (tmpFd < 0 && std::regex_search(line, m, openTemporary)) {
            tmpFd = std::stoi(m[2]);
        } else if (tmpFd >= 0 && dataSync == 0 && line.find("fsync(" + std::to_string(tmpFd) + ")") != std::string::npos) {
            dataSync = i;
        } else if (rename == 0 && std::regex_search(line, renameToTarget)) {
            rename = i;
        } else if (rename != 0 && folderFd < 0 && std::regex_search(line, m, openFolder)) {
            folderFd = std::stoi(m[2]);
        } else if (folderFd >= 0 && folderSync == 0 &&
                   line.find("fsync(" + std::to_string(folderFd) + ")") != std::string::npos) {
            folderSync = i;
        }
    }
    const std::string all = TestSupport::ReadWholeFile(trace);
    ASSERT_GE(tmpFd, 0) << all;
    EXPECT_GT(dataSync, 0u) << "the temporary is never synced\n" << all;
    EXPECT_GT(rename, dataSync) << all;
    EXPECT_GT(folderSync, rename) << "the folder is not synced after the rename\n" << all;
}

}  // namespace
