#include "core/RealTime.h"

#include <linux/capability.h>
#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

namespace RealTime {

namespace {

// Whether the calling thread holds capability cap in its effective set.
bool HasCapability(int cap) {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    const int word = cap / 32;
    return (data[word].effective & (1U << (cap % 32))) != 0;
}

std::string LimitText(rlim_t value) {
    return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(static_cast<unsigned long long>(value));
}

std::string ErrorText(int error) {
    char buffer[128];
    return std::string(strerror_r(error, buffer, sizeof buffer));
}

}  // namespace

pid_t ThisThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

Outcome SetFifo(pid_t tid, int priority) {
    Outcome out;
    sched_param param{};
    param.sched_priority = priority;
    if (sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0) {
        out.ok = true;
        return out;
    }
    const int error = errno;
    if (error == EINVAL) {
        out.reason = "priority " + std::to_string(priority) + " outside " +
                     std::to_string(sched_get_priority_min(SCHED_FIFO)) + ".." +
                     std::to_string(sched_get_priority_max(SCHED_FIFO));
        return out;
    }
    if (error == EPERM) {
        rlimit limit{};
        getrlimit(RLIMIT_RTPRIO, &limit);
        const bool belowLimit = limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < static_cast<rlim_t>(priority);
        if (belowLimit && !HasCapability(CAP_SYS_NICE)) {
            out.reason = "RLIMIT_RTPRIO is " + LimitText(limit.rlim_cur) + " (needs " + std::to_string(priority) +
                         ") and no CAP_SYS_NICE";
        } else {
            // Privileged, yet refused: the control group (a container) grants no real-time time.
            out.reason = "not permitted here (a container or control group without real-time time)";
        }
        return out;
    }
    out.reason = ErrorText(error);
    return out;
}

void CurrentPolicy(const char** name, int* priority) {
    const int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    sched_param param{};
    sched_getparam(0, &param);
    switch (policy) {
        case SCHED_FIFO: *name = "SCHED_FIFO"; break;
        case SCHED_RR: *name = "SCHED_RR"; break;
        case SCHED_BATCH: *name = "SCHED_BATCH"; break;
        case SCHED_IDLE: *name = "SCHED_IDLE"; break;
        default: *name = "SCHED_OTHER"; break;
    }
    *priority = param.sched_priority;
}

namespace {

// The program's and its libraries' mapped files, faulted in and locked now: their code and
// constant data, which memory pressure would otherwise evict and fault back in from disk in
// the middle of a cycle. Other mappings (thread stacks, the heap's reserve) are only locked
// as they are touched.
void LockProgramFiles() {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    const std::string program = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string();
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long start = 0, end = 0;
        char perms[8] = {};
        int pathAt = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %*s %n", &start, &end, perms, &pathAt) < 3) continue;
        if (perms[0] != 'r' || pathAt <= 0 || static_cast<std::size_t>(pathAt) >= line.size()) continue;
        const std::string path = line.substr(static_cast<std::size_t>(pathAt));
        if (path != program && path.find(".so") == std::string::npos) continue;
        mlock(reinterpret_cast<void*>(start), end - start);
    }
}

// Set once LockMemory succeeded.
std::atomic<bool> memoryLocked{false};

}  // namespace

Outcome LockMemory() {
    Outcome out;
    rlimit limit{};
    getrlimit(RLIMIT_MEMLOCK, &limit);
    if (!HasCapability(CAP_IPC_LOCK) && limit.rlim_cur != RLIM_INFINITY) {
        out.reason = "RLIMIT_MEMLOCK is " + LimitText(limit.rlim_cur / 1024) + " kB and no CAP_IPC_LOCK";
        return out;
    }
    LockProgramFiles();
    // Every page resident now stays, and every page touched later is locked as it comes in;
    // a thread's stack is not committed whole.
    if (mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) != 0) {
        const int error = errno;
        munlockall();
        out.reason = ErrorText(error);
        return out;
    }
    memoryLocked.store(true);
    out.ok = true;
    return out;
}

Outcome PinToCpu(int cpu) {
    Outcome out;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        out.reason = ErrorText(errno);
        return out;
    }
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) {
        std::string list;
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (!CPU_ISSET(c, &allowed)) continue;
            if (!list.empty()) list += ",";
            list += std::to_string(c);
        }
        out.reason = "CPU " + std::to_string(cpu) + " is not one this process may use (" + list + ")";
        return out;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
        out.reason = ErrorText(errno);
        return out;
    }
    out.ok = true;
    return out;
}

__attribute__((noinline)) void PrefaultStack(std::size_t bytes) {
    volatile unsigned char* stack = static_cast<volatile unsigned char*>(__builtin_alloca(bytes));
    for (std::size_t i = 0; i < bytes; i += 4096) stack[i] = 0;
    stack[bytes - 1] = 0;
}

long LockedKilobytes() { return LockedResidentKilobytes("/proc/self/smaps"); }

long LockedResidentKilobytes(const char* smapsFile) {
    // Per mapping: its "Rss:" line comes before its "VmFlags:" line, which ends the mapping.
    // The "Locked:" line would give the proportional share (Pss) of the locked pages: the
    // pages of a library other processes map too count only in part, though all are resident.
    std::ifstream smaps(smapsFile);
    if (!smaps) return -1;
    long total = 0;
    long rss = 0;
    bool found = false;
    std::string line;
    while (std::getline(smaps, line)) {
        if (line.rfind("Rss:", 0) == 0) {
            rss = std::atol(line.c_str() + 4);
        } else if (line.rfind("VmFlags:", 0) == 0) {
            found = true;
            if ((line + " ").find(" lo ") != std::string::npos) total += rss;
            rss = 0;
        }
    }
    return found ? total : -1;
}

long LockedRangeKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmLck:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

void UseOneHeap() { mallopt(M_ARENA_MAX, 1); }

void GiveBackFreedMemory() {
    static std::mutex giving;
    std::lock_guard<std::mutex> lock(giving);
    if (!memoryLocked.load()) {
        malloc_trim(0);
        return;
    }
    // The allocator gives free pages inside its heaps back with madvise, which a locked
    // page refuses: the lock is lifted for the trim and put back at once. Anonymous pages
    // stay resident meanwhile (nothing pages them out without swap), and the pages of the
    // program's files are faulted in and locked again.
    munlockall();
    malloc_trim(0);
    LockProgramFiles();
    if (mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) != 0) memoryLocked.store(false);
}

}  // namespace RealTime
