#pragma once

// Names the calling thread, as top -H, ps -L and a debugger show it. Called first thing
// in a thread's entry with the name the README's thread table uses. The kernel keeps 15
// characters: a longer literal does not compile, a longer runtime name is cut there
// (the kernel would refuse it whole and leave the thread unnamed).

#include <pthread.h>

#include <cstddef>
#include <cstring>

template <std::size_t N>
inline void NameThisThread(const char (&name)[N]) {
    static_assert(N <= 16, "a thread name holds at most 15 characters");
    pthread_setname_np(pthread_self(), name);
}

// A name known only at run time (a worker named by its owner).
inline void NameThisThreadAs(const char* name) {
    char kept[16] = {};
    std::strncpy(kept, name, sizeof kept - 1);
    pthread_setname_np(pthread_self(), kept);
}
