#pragma once

// A mutex whose holder runs at the priority of the highest thread waiting for it
// (PTHREAD_PRIO_INHERIT): a real-time thread that must take a lock a normal-priority thread
// holds waits only for that holder's critical section, never for whatever else keeps the
// holder off its processor. Usable with std::lock_guard and std::unique_lock.

#include <pthread.h>

class PriorityInheritanceMutex {
public:
    PriorityInheritanceMutex() {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        // Without the protocol (a system that lacks it) this is a plain mutex.
        pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
        pthread_mutex_init(&mutex, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~PriorityInheritanceMutex() { pthread_mutex_destroy(&mutex); }
    PriorityInheritanceMutex(const PriorityInheritanceMutex&) = delete;
    PriorityInheritanceMutex& operator=(const PriorityInheritanceMutex&) = delete;

    void lock() { pthread_mutex_lock(&mutex); }
    bool try_lock() { return pthread_mutex_trylock(&mutex) == 0; }
    void unlock() { pthread_mutex_unlock(&mutex); }

private:
    pthread_mutex_t mutex;
};
