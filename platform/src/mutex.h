// The layer's mutexes, annotated so that clang checks what each one guards and who holds it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "thread_annotations.h"

namespace pal {

template <typename Native>
class CAPABILITY("mutex") BasicMutex {
public:
    void Lock() ACQUIRE() { native_.lock(); }
    void Unlock() RELEASE() { native_.unlock(); }
    // In a forked child, where this one thread remains: the mutex as new, whoever held it in the parent.
    void ResetInForkedChild() { new (&native_) Native(); }

private:
    template <typename>
    friend class MutexLock;
    Native native_;
};

using Mutex = BasicMutex<std::mutex>;
using RecursiveMutex = BasicMutex<std::recursive_mutex>;

// Holds a mutex for its scope.
template <typename Native>
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(BasicMutex<Native>& mutex) ACQUIRE(mutex) : lock_(mutex.native_) {}
    ~MutexLock() RELEASE() {}

    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Gives the mutex up while waiting; it is held again on return, whether woken, timed out or spurious.
    template <typename Clock, typename Duration>
    std::cv_status WaitUntil(std::condition_variable& condition, std::chrono::time_point<Clock, Duration> deadline) {
        return condition.wait_until(lock_, deadline);
    }

    // Gives the mutex up before the scope ends.
    void Unlock() RELEASE() { lock_.unlock(); }

private:
    std::unique_lock<Native> lock_;
};

template <typename Native>
MutexLock(BasicMutex<Native>&) -> MutexLock<Native>;

}  // namespace pal
