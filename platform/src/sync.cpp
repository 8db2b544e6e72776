// Critical sections: a recursive lock kept inside the caller's CRITICAL_SECTION record. A thread that finds it
// held spins a little before it sleeps: what callers hold it for is short, and a futex sleep and wake-up for
// each of them costs far more than it, which under many threads piles them up behind the lock.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "internal.h"

namespace {

struct CriticalSectionState {
    // 0 free, 1 held, 2 held and a thread may sleep on it (the futex word).
    std::atomic<uint32_t> word;
    uint32_t recursion;  // only the owner touches it
    std::atomic<uint32_t> spinners;  // threads looking at it before they sleep
    // The owning thread, for re-entry; only the owner stores its own id, so a relaxed look suffices.
    std::atomic<pthread_t> owner;
};

static_assert(sizeof(CriticalSectionState) <= sizeof(CRITICAL_SECTION), "lock must fit the critical section record");
static_assert(alignof(CriticalSectionState) <= alignof(CRITICAL_SECTION), "lock alignment");

// Looks before sleeping: enough for a holder to finish a short piece of work, short of a time slice.
constexpr int kSpinsBeforeSleeping = 512;
constexpr int kMostPausesBetweenLooks = 32;
constexpr uint32_t kMostSpinners = 2;

CriticalSectionState* StateOf(LPCRITICAL_SECTION section) {
    return std::launder(reinterpret_cast<CriticalSectionState*>(section->Opaque));
}

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void FutexWait(std::atomic<uint32_t>* word, uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void FutexWakeOne(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void Acquire(CriticalSectionState& state) {
    uint32_t expected = 0;
    if (state.word.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    // A few waiters look at it for a while, ready to take it as it comes free; the others sleep at once, so that
    // many waiters do not take processors from the holder and from threads with other work. A waiter only looks
    // until the lock is free, so as not to take its line from the holder, and looks further apart the longer it
    // stays held, so that the waiters do not all rush at it as it comes free.
    if (state.spinners.fetch_add(1, std::memory_order_relaxed) < kMostSpinners) {
        int pauses = 1;
        for (int spin = 0; spin < kSpinsBeforeSleeping; spin += pauses) {
            for (int i = 0; i < pauses; ++i) CpuRelax();
            if (pauses < kMostPausesBetweenLooks) pauses *= 2;
            if (state.word.load(std::memory_order_relaxed) != 0) continue;
            expected = 0;
            if (state.word.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
                state.spinners.fetch_sub(1, std::memory_order_relaxed);
                return;
            }
        }
    }
    state.spinners.fetch_sub(1, std::memory_order_relaxed);
    // Marked as slept on from here on, so that whoever leaves it wakes one of the sleepers.
    while (state.word.exchange(2, std::memory_order_acquire) != 0) FutexWait(&state.word, 2);
}

}  // namespace

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section) {
    uint32_t ignored;
    PAL_CALL_GATE("InitializeCriticalSection", &ignored, "%p", static_cast<void*>(section));
    CriticalSectionState* state = new (section->Opaque) CriticalSectionState;
    state->word.store(0, std::memory_order_relaxed);
    state->recursion = 0;
    state->spinners.store(0, std::memory_order_relaxed);
    state->owner.store(pthread_t{}, std::memory_order_relaxed);
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section) {
    uint32_t ignored;
    PAL_CALL_GATE("EnterCriticalSection", &ignored, "%p", static_cast<void*>(section));
    CriticalSectionState& state = *StateOf(section);
    const pthread_t self = pthread_self();
    if (pthread_equal(state.owner.load(std::memory_order_relaxed), self)) {
        ++state.recursion;
        return;
    }
    Acquire(state);
    state.owner.store(self, std::memory_order_relaxed);
    state.recursion = 1;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section) {
    uint32_t ignored;
    PAL_CALL_GATE("LeaveCriticalSection", &ignored, "%p", static_cast<void*>(section));
    CriticalSectionState& state = *StateOf(section);
    // A thread that does not hold it changes nothing.
    if (!pthread_equal(state.owner.load(std::memory_order_relaxed), pthread_self())) return;
    if (--state.recursion != 0) return;
    state.owner.store(pthread_t{}, std::memory_order_relaxed);
    if (state.word.exchange(0, std::memory_order_release) == 2) FutexWakeOne(&state.word);
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section) {
    uint32_t ignored;
    PAL_CALL_GATE("DeleteCriticalSection", &ignored, "%p", static_cast<void*>(section));
    StateOf(section)->~CriticalSectionState();
}
