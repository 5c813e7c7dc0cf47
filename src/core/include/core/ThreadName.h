#pragma once

// Names the calling thread, as top -H, ps -L and a debugger show it. Called first thing
// in a thread's entry with the name the README's thread table uses. The kernel keeps 15
// characters; a longer name does not compile.

#include <pthread.h>

#include <cstddef>

template <std::size_t N>
inline void NameThisThread(const char (&name)[N]) {
    static_assert(N <= 16, "a thread name holds at most 15 characters");
    pthread_setname_np(pthread_self(), name);
}
