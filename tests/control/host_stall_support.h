#pragma once

// Tells a host's stall from the controller's fault in the tests judged on timing or on a
// program that runs on. Each attempt of such a test runs with a bare loop
// (belvanto-bareloop) beside it at the controller's period and policy; its failures are held
// back until the bare loop's figure for the window is known:
// - the host held the bare loop beyond the premise's limit (the stall limit that pauses a
//   program, or the test's own allowance): the attempt is set aside with a "[ HOST RETRY ]"
//   line and run once more; a second such attempt is Skipped with the host's figure and a
//   "[ HOST SKIP ]" line (scripts/test.sh counts them). Never a pass.
// - otherwise, and always for a motion bound (a joint's speed or acceleration on the motion
//   oracle), the failures stand as the controller's.

#include "app_process_support.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

namespace AppTest {

// The window a test is judged in: the controller's period and loop policy, and the longest
// stall of a bare loop beside it that the test's premise survives.
struct HostWindow {
    long long periodUs = 10000;
    int fifoPriority = 80;  // 0: normal scheduling
    long long stallLimitUs = 90000;
    std::string premise = "the stall limit that pauses a program";
    // The test stalls the controller itself (SIGSTOP): its late lines are the test's own.
    bool lateLinesAreTheTests = false;

    // The demo's controller: its cycle, and the priority and stall limit the seams give
    // (else the front-end's 80 and 10 periods). A cycle more than the limit late pauses a
    // program; a bare loop on another phase of the grid sees the same stall up to a period
    // shorter.
    static HostWindow Demo(int cycleMs = 10) {
        HostWindow w;
        w.periodUs = cycleMs * 1000LL;
        const char* priority = std::getenv("BELVANTO_LOOP_PRIORITY");
        if (priority != nullptr && *priority != '\0') w.fifoPriority = std::atoi(priority);
        const char* late = std::getenv("BELVANTO_MAX_LATE_PERIODS");
        const long long periods = late != nullptr && std::atoi(late) > 0 ? std::atoi(late) : 10;
        w.stallLimitUs = (periods - 1) * w.periodUs;
        return w;
    }
};

// The bare loop's one line over the window.
struct HostFigure {
    bool measured = false;
    long long periodUs = 0, maxUs = 0, p999Us = 0, stalledUs = 0;
    std::string policy, line;

    // How late its worst wake-up came.
    long long WorstLateUs() const { return maxUs > periodUs ? maxUs - periodUs : 0; }

    std::string Describe() const {
        if (!measured) return "the bare loop gave no figure";
        char text[256];
        std::snprintf(text, sizeof text,
                      "a bare %s loop at %.0f ms beside it was held up to %.1f ms (p99.9 interval %.1f ms, %.1f ms "
                      "stalled in all)",
                      policy.c_str(), periodUs / 1000.0, WorstLateUs() / 1000.0, p999Us / 1000.0, stalledUs / 1000.0);
        return text;
    }
};

#ifdef BELVANTO_BARELOOP_PROGRAM

// A bare loop from Start to Stop.
class HostWatch {
public:
    HostWatch() {
        char pattern[] = "/tmp/belvanto_host_XXXXXX";
        const char* made = mkdtemp(pattern);
        dir = made != nullptr ? made : "/tmp";
    }
    ~HostWatch() {
        bare.Kill();
        std::error_code ec;
        if (dir != "/tmp") fs::remove_all(dir, ec);
    }

    void Start(const HostWindow& window) {
        periodUs = window.periodUs;
        std::vector<std::string> argv{BELVANTO_BARELOOP_PROGRAM, "--period-us", std::to_string(window.periodUs),
                                      "--seconds", "600"};  // longer than any attempt
        if (window.fifoPriority > 0) {
            argv.push_back("--fifo");
            argv.push_back(std::to_string(window.fifoPriority));
        }
        bare.Start(argv, {}, dir, dir + "/bare.txt");
    }

    // Ends the loop (it prints its line on SIGTERM) and reads its figure.
    HostFigure Stop() {
        bare.Signal(SIGTERM);
        bare.WaitForExit(10000);
        bare.Kill();
        HostFigure f;
        f.periodUs = periodUs;
        const std::string out = bare.Output();
        const std::regex line(
            "bareloop: policy (\\S+) (\\d+) n (\\d+) mean \\S+ median \\d+ p99 \\d+ p99\\.9 (\\d+) max (\\d+) stalled (\\d+)");
        std::smatch m;
        if (!std::regex_search(out, m, line) || std::stoll(m[3]) == 0) return f;
        f.measured = true;
        f.policy = m[1].str() + (m[1].str() == "SCHED_FIFO" ? " " + m[2].str() : "");
        f.p999Us = std::stoll(m[4]);
        f.maxUs = std::stoll(m[5]);
        f.stalledUs = std::stoll(m[6]);
        f.line = m[0];
        return f;
    }

private:
    ChildProcess bare;
    std::string dir;
    long long periodUs = 0;
};

// What one attempt saw: the controller's or its script's output.
struct HostAttempt {
    std::string seen;
    void Saw(const std::string& text) { seen += text; }
};

namespace HostStallDetail {

// The worst lateness the controller itself logged ("a cycle started 312.4 ms late"), us.
inline long long ControllerLateUs(const std::string& text) {
    static const std::regex late("a cycle started ([0-9.]+) ms late");
    long long worst = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), late); it != std::sregex_iterator(); ++it) {
        worst = std::max(worst, static_cast<long long>(std::atof((*it)[1].str().c_str()) * 1000.0));
    }
    return worst;
}

// A motion or hold bound the scripts found broken (a joint beyond its speed or acceleration
// on the motion oracle, a step, a set-point that moved while it had to hold, the brake bit
// turned over): the controller's, whatever the host did.
inline bool MotionBoundBroken(const std::string& text) {
    static const std::regex bound(
        "joint \\d+: (speed|acceleration) [0-9.]+ >|joint \\d+ (stepped|moved) [0-9.]+ deg|"
        "set-point changed|set-point bursts (moved|after the input frame still moved|changed)|"
        "brake bit changed|drive was set to zero|a plan ended moving");
    return std::regex_search(text, bound);
}

inline void Replay(const ::testing::TestPartResultArray& results) {
    for (int i = 0; i < results.size(); ++i) {
        const ::testing::TestPartResult& r = results.GetTestPartResult(i);
        const char* file = r.file_name() != nullptr ? r.file_name() : "";
        ::testing::internal::AssertHelper(r.type(), file, r.line_number(), r.message()) = ::testing::Message();
    }
}

// The failures set aside, short: a script's "FAILED (...)" lines, else each one's first lines.
inline std::string Failures(const ::testing::TestPartResultArray& results) {
    std::string text;
    for (int i = 0; i < results.size(); ++i) {
        const ::testing::TestPartResult& r = results.GetTestPartResult(i);
        if (!r.failed()) continue;
        std::istringstream in(r.message());
        std::string line, reported, first;
        int lines = 0;
        while (std::getline(in, line)) {
            if (line.rfind("FAILED (", 0) == 0 && text.find(line) == std::string::npos &&
                reported.find(line) == std::string::npos) {
                reported += "  " + line + "\n";
            }
            if (lines++ < 4) first += "  " + line + "\n";
        }
        text += reported.empty() ? "  " + std::string(r.file_name() != nullptr ? r.file_name() : "") + ":" +
                                       std::to_string(r.line_number()) + ":\n" + first
                                 : reported;
    }
    return text;
}

inline std::string TestName() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info == nullptr ? std::string("?") : std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace HostStallDetail

// A skip for the host's load that a test decided on itself: the marker line for the suite's
// report, and the text for GTEST_SKIP() << HostSkipped("...").
inline std::string HostSkipped(const std::string& reason) {
    std::printf("[ HOST SKIP ] %s: %s\n", HostStallDetail::TestName().c_str(), reason.c_str());
    std::fflush(stdout);
    return "host load: " + reason;
}

// Runs body, the test's judged part, at most twice as above; call it last in the test (a
// skip returns from here only). Where the controller's timing is not judged (an emulator, a
// sanitizer: no stall limit there) body runs once as it is.
inline void RunJudgingTheHost(const HostWindow& window, const std::function<void(HostAttempt&)>& body) {
    using namespace HostStallDetail;
    if (!TestSupport::RealTimeJudged()) {
        HostAttempt attempt;
        body(attempt);
        return;
    }
    std::string figures;
    for (int round = 1; round <= 2; ++round) {
        HostAttempt attempt;
        ::testing::TestPartResultArray results;
        HostWatch watch;
        watch.Start(window);
        {
            ::testing::ScopedFakeTestPartResultReporter hold(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
            body(attempt);
        }
        const HostFigure host = watch.Stop();
        bool failed = false;
        std::string told = attempt.seen;
        for (int i = 0; i < results.size(); ++i) {
            failed = failed || results.GetTestPartResult(i).failed();
            told += results.GetTestPartResult(i).message();
        }
        const long long controllerLate = window.lateLinesAreTheTests ? 0 : ControllerLateUs(attempt.seen);
        // Held beyond the premise's limit, or about as long as the controller said it was
        // late: one stall of the host, seen by both loops.
        const bool hostBroke =
            host.measured && (host.WorstLateUs() >= window.stallLimitUs ||
                              (controllerLate > 0 && 2 * host.WorstLateUs() >= controllerLate));
        if (!failed || !hostBroke || MotionBoundBroken(told)) {
            if (failed && host.measured) std::printf("host in this window: %s\n", host.Describe().c_str());
            Replay(results);
            return;
        }
        char limit[64];
        std::snprintf(limit, sizeof limit, " (%.0f ms)", window.stallLimitUs / 1000.0);
        figures += (figures.empty() ? "" : "; ") + host.Describe();
        if (round == 1) {
            std::printf("[ HOST RETRY ] %s: attempt set aside, %s, beyond %s%s:\n%s", TestName().c_str(),
                        host.Describe().c_str(), window.premise.c_str(), limit, Failures(results).c_str());
            std::fflush(stdout);
            continue;
        }
        std::printf("[ HOST SKIP ] %s: %s, beyond %s%s, in both attempts\n", TestName().c_str(), figures.c_str(),
                    window.premise.c_str(), limit);
        std::printf("%s", Failures(results).c_str());
        std::fflush(stdout);
        GTEST_SKIP() << "host stall: " << figures << ", beyond " << window.premise << limit << ", in both attempts";
    }
}

#endif  // BELVANTO_BARELOOP_PROGRAM

}  // namespace AppTest
