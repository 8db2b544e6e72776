// Critical sections: a recursive lock kept inside the caller's CRITICAL_SECTION record, with a queue of its waiters.
// Only the first waiter watches the lock word, so a hand-over moves that line to one waiter and back, however many
// wait; the others queue behind it, each looking at a record of its own on its own stack, and the first passes its
// place on when it has the lock. A thread that comes while the lock is free takes it at once, queue or not: a
// waiter that has just been woken, or lost its processor, then leaves the lock idle for nobody. Each waiter looks
// for a while before it sleeps: what callers hold the lock for is short, and a sleep and wake-up cost far more.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <new>

#include "futex.h"
#include "internal.h"

namespace {

using pal::CpuRelax;
using pal::FutexWait;
using pal::FutexWakeOne;

enum WaiterState : uint32_t { kQueued = 0, kSleeping = 1, kFirst = 2 };

// One queued thread; on a cache line of its own, so that looking at it disturbs nobody.
struct alignas(64) Waiter {
    std::atomic<Waiter*> next{nullptr};
    std::atomic<uint32_t> state{kQueued};  // the futex word while it sleeps
};

struct CriticalSectionState {
    // 0 free, 1 held, 2 held and the first waiter sleeps on it (the futex word).
    std::atomic<uint32_t> word;
    uint32_t recursion;  // only the owner touches it
    std::atomic<Waiter*> tail;  // the last queued waiter, or null
    // The waiter that the owner makes first when it leaves; only the owner touches it.
    Waiter* handOn;
    // The owning thread, for re-entry; only the owner stores its own id, so a relaxed look suffices.
    std::atomic<pthread_t> owner;
};

static_assert(sizeof(CriticalSectionState) <= sizeof(CRITICAL_SECTION), "lock must fit the critical section record");
static_assert(alignof(CriticalSectionState) <= alignof(CRITICAL_SECTION), "lock alignment");

// Looks before sleeping. The first waiter is the next to take the lock and looks long enough for a holder to
// finish a short piece of work; the others have the queue ahead of them and look only briefly.
constexpr int kFirstLooks = 4096;
constexpr int kQueuedLooks = 256;

CriticalSectionState* StateOf(LPCRITICAL_SECTION section) {
    return std::launder(reinterpret_cast<CriticalSectionState*>(section->Opaque));
}

void AwaitFirstPlace(Waiter& self) {
    for (int looks = 0; looks < kQueuedLooks; ++looks) {
        if (self.state.load(std::memory_order_acquire) == kFirst) return;
        CpuRelax();
    }
    uint32_t expected = kQueued;
    if (!self.state.compare_exchange_strong(expected, kSleeping, std::memory_order_acquire)) return;
    while (self.state.load(std::memory_order_acquire) != kFirst) FutexWait(&self.state, kSleeping);
}

// The first waiter's wait for the lock word. Nobody else sleeps on it, so once taken it goes back to plain held.
void TakeAsFirst(CriticalSectionState& state) {
    for (int looks = 0; looks < kFirstLooks; ++looks) {
        uint32_t expected = 0;
        if (state.word.load(std::memory_order_relaxed) == 0 &&
            state.word.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            return;
        }
        CpuRelax();
    }
    while (state.word.exchange(2, std::memory_order_acquire) != 0) FutexWait(&state.word, 2);
    state.word.store(1, std::memory_order_relaxed);
}

// Waits until the waiter that queued behind `self` has linked itself: it is between its two steps.
Waiter* AwaitSuccessor(Waiter& self) {
    Waiter* successor;
    for (int looks = 0; (successor = self.next.load(std::memory_order_acquire)) == nullptr; ++looks) {
        // It may have lost its processor in between.
        if (looks < kFirstLooks) {
            CpuRelax();
        } else {
            sched_yield();
        }
    }
    return successor;
}

void Acquire(CriticalSectionState& state) {
    uint32_t expected = 0;
    if (state.word.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    Waiter self;
    Waiter* before = state.tail.exchange(&self, std::memory_order_acq_rel);
    if (before != nullptr) {
        before->next.store(&self, std::memory_order_release);
        AwaitFirstPlace(self);
    }
    TakeAsFirst(state);
    // This frame goes when the call returns: the queue forgets it now, and its successor, if any, becomes first
    // when the lock is left, outside the lock, where waking it costs the holder nothing.
    Waiter* last = &self;
    if (self.next.load(std::memory_order_acquire) == nullptr &&
        state.tail.compare_exchange_strong(last, nullptr, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        state.handOn = nullptr;
        return;
    }
    state.handOn = AwaitSuccessor(self);
}

void Release(CriticalSectionState& state) {
    Waiter* successor = state.handOn;
    state.handOn = nullptr;
    if (state.word.exchange(0, std::memory_order_release) == 2) FutexWakeOne(&state.word);
    if (successor != nullptr && successor->state.exchange(kFirst, std::memory_order_release) == kSleeping) {
        FutexWakeOne(&successor->state);
    }
}

}  // namespace

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section) {
    uint32_t ignored;
    PAL_CALL_GATE("InitializeCriticalSection", &ignored, "%p", static_cast<void*>(section));
    CriticalSectionState* state = new (section->Opaque) CriticalSectionState;
    state->word.store(0, std::memory_order_relaxed);
    state->recursion = 0;
    state->tail.store(nullptr, std::memory_order_relaxed);
    state->handOn = nullptr;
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
    Release(state);
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section) {
    uint32_t ignored;
    PAL_CALL_GATE("DeleteCriticalSection", &ignored, "%p", static_cast<void*>(section));
    StateOf(section)->~CriticalSectionState();
}
