// The memory figure "Belvanto: memory locked (N kB)" tells: the resident size of the locked
// mappings, each counted whole, never the proportional share a page mapped more than once
// gets (the "Locked:" of smaps, which is the Pss of the locked pages).

#include "core/RealTime.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// The kernel's count of this process's locked memory (VmLck), -1 when it gives none.
long KernelLockedKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmLck:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// Two mappings of the same pages: the first locked, its Pss half its Rss; the second not locked.
const char kSmaps[] =
    "7f0000000000-7f0000100000 r--s 00000000 08:01 1234 /tmp/shared\n"
    "Size:               1024 kB\n"
    "Rss:                1024 kB\n"
    "Pss:                 512 kB\n"
    "Locked:              512 kB\n"
    "VmFlags: rd sh mr mw me ms lo sd\n"
    "7f0000100000-7f0000200000 r--s 00000000 08:01 1234 /tmp/shared\n"
    "Size:               1024 kB\n"
    "Rss:                1024 kB\n"
    "Pss:                 512 kB\n"
    "Locked:                0 kB\n"
    "VmFlags: rd sh mr mw me ms sd\n"
    "7f0000200000-7f0000204000 rw-p 00000000 00:00 0\n"
    "Size:                 16 kB\n"
    "Rss:                   8 kB\n"
    "Pss:                   8 kB\n"
    "Locked:                8 kB\n"
    "VmFlags: rd wr mr mw me ac lo\n";

TEST(RealTimeMemory, TheLockedFigureIsTheResidentSizeOfTheLockedMappings) {
    TestSupport::TempDataRoot root;
    const std::string file = root.WriteFile("smaps", kSmaps);
    EXPECT_EQ(RealTime::LockedResidentKilobytes(file.c_str()), 1032);
    const std::string noFlags = root.WriteFile("old", "Rss:  4 kB\nLocked:  4 kB\n");
    EXPECT_EQ(RealTime::LockedResidentKilobytes(noFlags.c_str()), -1);
    EXPECT_EQ(RealTime::LockedResidentKilobytes((root.Path() + "/missing").c_str()), -1);
}

// One file's megabyte mapped twice and both locked: 2 MB resident in locked mappings, 1 MB
// of it as the proportional share.
TEST(RealTimeMemory, PagesMappedTwiceCountWholeInEachLockedMapping) {
    constexpr size_t kBytes = 1024 * 1024;
    TestSupport::TempDataRoot root;
    const std::string path = root.WriteFile("pages", std::string(kBytes, 'x'));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    void* first = ::mmap(nullptr, kBytes, PROT_READ, MAP_SHARED, fd, 0);
    void* second = ::mmap(nullptr, kBytes, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(first, MAP_FAILED);
    ASSERT_NE(second, MAP_FAILED);
    const long before = RealTime::LockedKilobytes();
    ASSERT_GE(before, 0) << "no smaps";
    const long kernelBefore = KernelLockedKilobytes();
    const bool locked = ::mlock(first, kBytes) == 0 && ::mlock(second, kBytes) == 0;
    const int error = errno;
    const long after = RealTime::LockedKilobytes();
    const long kernelLocked = KernelLockedKilobytes() - kernelBefore;
    ::munmap(first, kBytes);
    ::munmap(second, kBytes);
    if (!locked) GTEST_SKIP() << "2 MB cannot be locked here: " << std::strerror(error);
    // AddressSanitizer's mlock answers 0 and locks nothing.
    if (kernelLocked < 2048 * 9 / 10) {
        GTEST_SKIP() << "mlock locked nothing here (the kernel counts " << kernelLocked << " kB more)";
    }
    const long grown = after - before;
    EXPECT_GE(grown, 2048 * 9 / 10) << "the proportional share, not the resident size";
    EXPECT_LE(grown, 2048 * 11 / 10);
}

}  // namespace
