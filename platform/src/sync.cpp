// Critical sections: recursive mutexes kept inside the caller's CRITICAL_SECTION record.
#include <pthread.h>

#include <new>

#include "internal.h"

static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION), "mutex must fit the critical section record");
static_assert(alignof(pthread_mutex_t) <= alignof(CRITICAL_SECTION), "mutex alignment");

namespace {
pthread_mutex_t* MutexOf(LPCRITICAL_SECTION section) {
    return std::launder(reinterpret_cast<pthread_mutex_t*>(section->Opaque));
}
}  // namespace

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section) {
    uint32_t ignored;
    pal::CallGate("InitializeCriticalSection", &ignored, "%p", static_cast<void*>(section));
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    new (section->Opaque) pthread_mutex_t;
    pthread_mutex_init(MutexOf(section), &attributes);
    pthread_mutexattr_destroy(&attributes);
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section) {
    uint32_t ignored;
    pal::CallGate("EnterCriticalSection", &ignored, "%p", static_cast<void*>(section));
    pthread_mutex_lock(MutexOf(section));
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section) {
    uint32_t ignored;
    pal::CallGate("LeaveCriticalSection", &ignored, "%p", static_cast<void*>(section));
    pthread_mutex_unlock(MutexOf(section));
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section) {
    uint32_t ignored;
    pal::CallGate("DeleteCriticalSection", &ignored, "%p", static_cast<void*>(section));
    pthread_mutex_destroy(MutexOf(section));
}
