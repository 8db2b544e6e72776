// The layer's mutexes, annotated so that clang checks what each one guards and who holds it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "futex.h"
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

// A lock of one word for sections that last well under a microsecond and are taken on every event: taken and
// left inline, without a call into the C library. 0 free, 1 held, 2 held while a thread sleeps on it.
class WordLock {
public:
    void lock() {
        uint32_t expected = 0;
        if (!word_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            LockSlowly();
        }
    }
    void unlock() {
        if (word_.exchange(0, std::memory_order_release) == 2) FutexWakeOne(&word_);
    }

private:
    // Looks a while, as the holder is about to leave, then sleeps until woken.
    void LockSlowly() {
        for (int looks = 0; looks < 1024; ++looks) {
            uint32_t expected = 0;
            if (word_.load(std::memory_order_relaxed) == 0 &&
                word_.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
                return;
            }
            CpuRelax();
        }
        while (word_.exchange(2, std::memory_order_acquire) != 0) FutexWait(&word_, 2);
    }

    std::atomic<uint32_t> word_{0};
};

using Mutex = BasicMutex<std::mutex>;
using RecursiveMutex = BasicMutex<std::recursive_mutex>;
using EventMutex = BasicMutex<WordLock>;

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
