// A critical section with a valid flag, so that enters and leaves after its teardown do nothing.
#pragma once

#include "Win32Api.h"

struct CriticalSectionLock {
    CRITICAL_SECTION section;
    volatile LONG valid;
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
