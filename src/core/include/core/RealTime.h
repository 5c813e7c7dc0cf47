#pragma once

// Real-time scheduling and memory for the controller's process: a thread under SCHED_FIFO,
// the process's memory locked, a thread pinned to one CPU, a stack touched in advance.
// Each request the system may refuse (no privilege, a container) returns what happened; a
// refusal carries a text saying why, for one line in the log, and changes nothing: the
// caller runs on as it was. Set-up calls, not for a cycle (they allocate their texts).

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace RealTime {

// The robot loop's SCHED_FIFO priority unless the front-end file gives one.
constexpr int kDefaultLoopPriority = 80;
// Bytes of the loop's stack touched at its start, so that no cycle faults one in.
constexpr std::size_t kStackPrefaultBytes = 256 * 1024;

struct Outcome {
    bool ok = false;
    std::string reason;  // a refusal's why, e.g. "RLIMIT_RTPRIO is 0 (needs 80) and no CAP_SYS_NICE"
};

// The kernel's id of the calling thread.
pid_t ThisThreadId();

// Thread tid (0: the calling one) under SCHED_FIFO at priority (1..99). Threads it creates
// start at normal priority (SCHED_RESET_ON_FORK): a planner or worker a real-time thread
// starts never inherits its priority.
Outcome SetFifo(pid_t tid, int priority);

// "SCHED_FIFO", "SCHED_OTHER", ... of the calling thread, and its priority.
void CurrentPolicy(const char** name, int* priority);

// The process's memory locked: the program's and its libraries' files faulted in and locked
// now, every other page locked as it is touched (mlockall with MCL_CURRENT, MCL_FUTURE and
// MCL_ONFAULT: a thread's stack is not committed whole). Refused up front where
// RLIMIT_MEMLOCK is finite and CAP_IPC_LOCK missing: the limit would make later allocations
// fail.
Outcome LockMemory();

// The calling thread pinned to cpu.
Outcome PinToCpu(int cpu);

// Touches bytes of the calling thread's stack below the caller's frame.
void PrefaultStack(std::size_t bytes = kStackPrefaultBytes);

// Kilobytes of this process's memory that are resident and locked: the resident size (Rss)
// of the mappings locked ("lo" in their VmFlags), counted whole also where other processes
// share the pages; -1 unknown.
long LockedKilobytes();
// The same of the smaps file given (/proc/PID/smaps), -1 where it cannot be read or gives
// no VmFlags.
long LockedResidentKilobytes(const char* smapsFile);
// Kilobytes of the ranges locked (VmLck of /proc/self/status): with pages locked as they
// are touched, mostly address space never touched. -1 unknown.
long LockedRangeKilobytes();

// Every thread allocates from the one main heap. The allocator shrinks the heap of a
// thread of its own with madvise, which a locked page refuses while the allocator counts
// it as given back: a large program freed there would stay resident for good. The main
// heap shrinks with brk, and what is freed inside it GiveBackFreedMemory gives back. The
// loop allocates nothing, so the one heap's lock costs it nothing. Call before the first
// thread starts.
void UseOneHeap();

// Gives the heap's free pages back to the system (malloc_trim), also with the memory locked:
// after a large block of memory was freed (a program unloaded), on a thread of normal
// priority, never the loop's.
void GiveBackFreedMemory();

}  // namespace RealTime
