// Times and file sizes past the limits of 32 bits, as a 32-bit board meets them: stamps
// and dates after 2038-01-19, files of 2 GiB or more.
#include "core/Filesystem.h"
#include "core/LogSingleton.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Every target is built with 64-bit time and file offsets, the 32-bit build included.
static_assert(sizeof(time_t) == 8, "time_t must hold dates past 2038");
static_assert(sizeof(off_t) == 8, "file offsets must reach past 2 GiB");

constexpr std::int64_t k2038 = 2147483648LL;  // first second a 32-bit time_t cannot hold

TEST(TimeWidth, LogStampsCountFromAStartOnEitherSideOf2038) {
    struct Case {
        std::int64_t startS;
        long startNs;
        std::int64_t nowS;
        long nowNs;
        const char* stamp;
    };
    const Case cases[] = {
        {k2038 - 5, 0, k2038 + 5, 250000000, "00:00:10:250"},            // across the 32-bit end
        {k2038 + 100, 900000000, k2038 + 101, 100000000, "00:00:00:200"},  // nanosecond borrow
        {k2038 + 10, 0, k2038 + 10 + 3600 * 30 + 61, 7000000, "30:01:01:007"},  // hours go on
        {k2038 * 2, 0, k2038 * 2 + 59, 999999999, "00:00:59:999"},       // far beyond
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stamp);
        timespec start{};
        start.tv_sec = static_cast<time_t>(c.startS);
        start.tv_nsec = c.startNs;
        timespec now{};
        now.tv_sec = static_cast<time_t>(c.nowS);
        now.tv_nsec = c.nowNs;
        char out[64];
        const int n = LogSingleton::FormatElapsed(out, sizeof out, start, now);
        EXPECT_EQ(std::string(out), c.stamp);
        EXPECT_EQ(n, static_cast<int>(std::string(c.stamp).size()));
    }
}

// The local time zone of the process, set for one test and put back.
class TimeZone {
public:
    explicit TimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            hadOld = true;
            oldZone = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZone() {
        if (hadOld) {
            setenv("TZ", oldZone.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool hadOld = false;
    std::string oldZone;
};

TEST(TimeWidth, TheLogHeaderDatesAStartAfter2038) {
    const TimeZone utc("UTC0");
    struct Case {
        std::int64_t when;
        const char* date;
    };
    const Case cases[] = {
        {k2038 - 1, "Tue Jan 19 03:14:07 2038\n"},
        {k2038, "Tue Jan 19 03:14:08 2038\n"},
        {4102444800LL, "Fri Jan  1 00:00:00 2100\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LogSingleton::HeaderDate(static_cast<time_t>(c.when)), c.date) << c.when;
    }
}

TEST(TimeWidth, TheClockReadsBeyondThirtyTwoBitsWithoutOverflow) {
    // Not the date itself (the host decides it), but that the call does not fail: with a
    // 32-bit time_t it fails with EOVERFLOW once the clock is past 2038.
    timespec now{};
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
    EXPECT_GT(static_cast<std::int64_t>(now.tv_sec), 0);
    EXPECT_EQ(static_cast<std::int64_t>(time(nullptr)) / 10, static_cast<std::int64_t>(now.tv_sec) / 10);
}

TEST(TimeWidth, FileSizesOfTwoGibibytesAndMore) {
    struct Case {
        std::int64_t size;
    };
    const Case cases[] = {{2147483647LL}, {2147483648LL}, {3LL << 30}, {5LL << 30}};
    const std::string path = "large.bin";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // Sparse: no disk space is taken.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const int truncated = ftruncate(fd, static_cast<off_t>(c.size));
        close(fd);
        if (truncated != 0) {
            unlink(path.c_str());
            GTEST_SKIP() << "the temporary folder's file system takes no file of " << c.size << " bytes";
        }
        EXPECT_EQ(Filesystem::GetFileSize(path), c.size);
        EXPECT_TRUE(Filesystem::IsFile(path));
    }
    unlink(path.c_str());
    EXPECT_EQ(Filesystem::GetFileSize(path), -1);
}

}  // namespace
