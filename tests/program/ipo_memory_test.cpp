// The memory a loaded program takes, the size limits of a load, and the memory a replaced
// program gives back.

#include "IpoTestSupport.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace {

// The demo program's kinds in the demo's proportions: 13 commands per group.
std::string DemoLikeProgram(int commands) {
    // Builds the XML text: a header and a Program element around one command per line, so the text
    // grows linearly with the command count.
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Program>\n";
    // Each template has exactly one %d, which takes the command's Nr.
    const char* const group[13] = {
        "<Comment Nr=\"%d\" Descr=\"pick and place\" />",
        "<Joint Nr=\"%d\" a1=\"0\" a2=\"20\" a3=\"70\" a4=\"45\" velPercent=\"50\" acc=\"50\" smooth=\"0\" "
        "AbortCondition=\"false\" />",
        "<Output Nr=\"%d\" Channel=\"DOut1\" State=\"True\" />",
        "<Linear Nr=\"%d\" x=\"360\" y=\"0\" z=\"357.6\" a=\"180\" b=\"45\" c=\"180\" vel=\"120\" acc=\"50\" "
        "smooth=\"0\" AbortCondition=\"false\" />",
        "<Linear Nr=\"%d\" x=\"360\" y=\"0\" z=\"290\" a=\"180\" b=\"45\" c=\"180\" vel=\"120\" acc=\"50\" "
        "smooth=\"0\" AbortCondition=\"false\" />",
        "<Linear Nr=\"%d\" x=\"280\" y=\"0\" z=\"290\" a=\"180\" b=\"45\" c=\"180\" vel=\"120\" acc=\"50\" "
        "smooth=\"0\" AbortCondition=\"false\" />",
        "<Linear Nr=\"%d\" x=\"280\" y=\"0\" z=\"357.6\" a=\"180\" b=\"45\" c=\"180\" vel=\"120\" acc=\"50\" "
        "smooth=\"0\" AbortCondition=\"false\" />",
        "<Linear Nr=\"%d\" x=\"313.8\" y=\"100\" z=\"357.6\" a=\"180\" b=\"45\" c=\"180\" vel=\"120\" acc=\"50\" "
        "smooth=\"0\" AbortCondition=\"false\" />",
        "<Output Nr=\"%d\" Channel=\"DOut1\" State=\"False\" />",
        "<Wait Nr=\"%d\" Type=\"Time\" Seconds=\"1\" />",
        "<Joint Nr=\"%d\" a1=\"45\" a2=\"0\" a3=\"40\" a4=\"60\" velPercent=\"60\" acc=\"50\" smooth=\"0\" "
        "AbortCondition=\"false\" />",
        "<Joint Nr=\"%d\" a1=\"-45\" a2=\"30\" a3=\"90\" a4=\"-20\" velPercent=\"60\" acc=\"50\" smooth=\"0\" "
        "AbortCondition=\"false\" />",
        "<Wait Nr=\"%d\" Type=\"Time\" Seconds=\"1\" />",
    };
    // 512 bytes leave room for the longest template once its Nr is filled in.
    char line[512];
    for (int i = 0; i < commands; ++i) {
        // The template cycles with i % 13, and Nr counts from 1: i = 14 picks group[1], a Joint,
        // numbered 15.
        std::snprintf(line, sizeof line, group[i % 13], i + 1);
        text += line;
        text += '\n';
    }
    return text + "</Program>\n";
}

// mallinfo2's uordblks counts the bytes in chunks allocated and not yet freed on the malloc heap,
// so memory the allocator keeps after a free is not counted.
std::size_t HeapInUse() { return mallinfo2().uordblks; }

// Returns the resident set in bytes: the second field of /proc/self/statm is resident pages,
// multiplied by the page size; if the file cannot be read both fields stay 0 and the result is 0.
std::size_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

class LoadedProgramSizeTest : public ::testing::Test {
protected:
    void SetUp() override {
        IpoTest::SetFixtureRobot();
        // mem is declared before ipo, so it is destroyed after ipo.
        ipo = IpoTest::MakeIpo(&mem.memory);
        IpoTest::WriteProgram("memory/small.xml", DemoLikeProgram(13));
    }
    int Load(const std::string& name) {
        // A refused program still returns 0 here, so the loaded point count, or 0 when nothing is
        // loaded, is what shows the outcome.
        EXPECT_EQ(ipo->LoadProgramSynchronous(name, true), 0);
        return ipo->IsProgramLoaded() ? ipo->GetLoadedPointCount() : 0;
    }

    IpoTest::Memory mem;
    std::unique_ptr<IPO> ipo;
};

TEST_F(LoadedProgramSizeTest, LargeProgramIsLeanAndItsMemoryReturnsWhenReplaced) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory in quarantine and reports no heap figures";
#endif
    constexpr int kCommands = 20000;
    IpoTest::WriteProgram("memory/large.xml", DemoLikeProgram(kCommands));
    ASSERT_EQ(Load("memory/small.xml"), 13);  // the interpreter's own first allocations
    const std::size_t heapBefore = HeapInUse();
    const std::size_t residentBefore = ResidentBytes();

    ASSERT_EQ(Load("memory/large.xml"), kCommands);
    // The heap grown by the large program, spread over its commands: at the 600-byte limit below,
    // 20000 commands may add up to 12,000,000 bytes.
    const double perCommand = static_cast<double>(HeapInUse() - heapBefore) / kCommands;
    const std::size_t residentLoaded = ResidentBytes();

    // Replacing the large program with the small one is what must release its memory.
    ASSERT_EQ(Load("memory/small.xml"), 13);
    const std::size_t residentAfter = ResidentBytes();
    std::printf("heap per command %.0f bytes; resident %zu kB before, %zu kB loaded, %zu kB after the replacement\n",
                perCommand, residentBefore / 1024, residentLoaded / 1024, residentAfter / 1024);
    EXPECT_LE(perCommand, 600.0);
    // After the replacement the heap may exceed the baseline by at most 1 MiB.
    EXPECT_LE(HeapInUse(), heapBefore + 1024 * 1024);
    // Resident memory gets a wider 10 MiB allowance, since freed heap pages need not go back to
    // the system.
    EXPECT_LE(residentAfter, residentBefore + 10u * 1024 * 1024);
}

TEST_F(LoadedProgramSizeTest, ProgramPastALimitIsRefusedWithAMessageNamingIt) {
    struct Case {
        const char* name;
        std::string content;
        std::string message;
    };
    const std::string limit = std::to_string(IPO::kMaxProgramCommands);
    // Within the byte limit: padding of blanks between the elements.
    std::string padded = DemoLikeProgram(13);
    // The file is then the byte limit plus the 13-command text, so it exceeds the byte limit while
    // its command count stays small; only the byte check can refuse it.
    padded.insert(padded.find("<Comment"), IPO::kMaxProgramFileBytes, ' ');
    const Case cases[] = {
        {"memory/too_many.xml", DemoLikeProgram(IPO::kMaxProgramCommands + 1),
         "Program too large: more than " + limit + " commands"},
        {"memory/too_big.xml", padded, "Program file too large: memory/too_big.xml has more than 8 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IpoTest::WriteProgram(c.name, c.content);
        IpoTest::ServerMessages messages;
        // Even a refusal returns 0, so IsProgramLoaded and the recorded messages are what show the
        // refusal.
        ASSERT_EQ(ipo->LoadProgramSynchronous(c.name, true), 0);
        EXPECT_FALSE(ipo->IsProgramLoaded());
        const std::vector<std::string> texts = messages.Texts();
        // The expected message must match one recorded text exactly; on failure all texts are
        // printed.
        EXPECT_NE(std::find(texts.begin(), texts.end(), c.message), texts.end()) << ::testing::PrintToString(texts);
    }
    // Exactly at the limit loads.
    IpoTest::WriteProgram("memory/at_limit.xml", DemoLikeProgram(IPO::kMaxProgramCommands));
    EXPECT_EQ(Load("memory/at_limit.xml"), IPO::kMaxProgramCommands);
}

}  // namespace
