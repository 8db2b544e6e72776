// A critical section with a valid flag, so that enters and leaves after its teardown do nothing.
#pragma once

#include "Win32Api.h"

// Each on a cache line of its own: threads waiting for the section write its line, and every enter and leave reads
// the flag, which changes only at teardown.
struct CriticalSectionLock {
    alignas(64) CRITICAL_SECTION section;
    alignas(64) volatile LONG valid;
};

inline void CreateCriticalSectionLock(CriticalSectionLock* lock) {
    lock->valid = 1;
    InitializeCriticalSection(&lock->section);
}

inline void EnterCriticalSectionLock(CriticalSectionLock* lock) {
    if (lock->valid != 0) EnterCriticalSection(&lock->section);
}

inline void LeaveCriticalSectionLock(CriticalSectionLock* lock) {
    if (lock->valid != 0) LeaveCriticalSection(&lock->section);
}

inline void DestroyCriticalSectionLock(CriticalSectionLock* lock) {
    if (lock->valid != 0) DeleteCriticalSection(&lock->section);
    lock->valid = 0;
}
