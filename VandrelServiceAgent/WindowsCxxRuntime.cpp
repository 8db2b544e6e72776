// The C++ runtime as a DLL that leaves nothing in its host needs it, windows build only. The static runtime
// builds two of its pieces on its POSIX threads emulation, whose thread record, TLS slot and vectored
// exception handler would stay in the host after the module is freed: the guards of function-local statics
// and each thread's exception-handling globals are built here on what holds no handle and needs no teardown
// (a slim reader/writer lock, a condition variable, the module's own thread-local storage). And the memory
// that the exception runtime sets aside at load, which nothing frees, is freed at unload.
#include <windows.h>

#include <stdint.h>
#include <stdlib.h>

namespace __gnu_cxx {
// The static runtime's release of the exception runtime's reserve, declared in no header.
void __freeres();
}  // namespace __gnu_cxx

namespace {

SRWLOCK GuardLock = SRWLOCK_INIT;
CONDITION_VARIABLE GuardChanged = CONDITION_VARIABLE_INIT;

// A guard is 64 bits: byte 0 is the compiler's, non-zero once the object exists (its inline test reads only
// that byte); byte 1 is set while a thread creates the object.
constexpr int kCreatedByte = 0;
constexpr int kCreatingByte = 1;

uint8_t* GuardBytes(int64_t* guard) { return reinterpret_cast<uint8_t*>(guard); }

// Ends a creation, completed or abandoned, and wakes the threads that wait for one.
void EndCreation(int64_t* guard, bool created) {
    uint8_t* bytes = GuardBytes(guard);
    AcquireSRWLockExclusive(&GuardLock);
    if (created) __atomic_store_n(&bytes[kCreatedByte], 1, __ATOMIC_RELEASE);
    bytes[kCreatingByte] = 0;
    ReleaseSRWLockExclusive(&GuardLock);
    WakeAllConditionVariable(&GuardChanged);
}

}  // namespace

// 1: the caller creates the object and then releases or aborts the guard; 0: the object exists. A thread that
// finds a creation under way waits for its end. The lock is not held while an object is created, so a creation
// may create other function-local statics.
extern "C" int __cxa_guard_acquire(int64_t* guard) {
    uint8_t* bytes = GuardBytes(guard);
    if (__atomic_load_n(&bytes[kCreatedByte], __ATOMIC_ACQUIRE) != 0) return 0;
    AcquireSRWLockExclusive(&GuardLock);
    while (bytes[kCreatingByte] != 0) SleepConditionVariableSRW(&GuardChanged, &GuardLock, INFINITE, 0);
    bool create = bytes[kCreatedByte] == 0;
    if (create) bytes[kCreatingByte] = 1;
    ReleaseSRWLockExclusive(&GuardLock);
    return create ? 1 : 0;
}

extern "C" void __cxa_guard_release(int64_t* guard) { EndCreation(guard, true); }

// The creation threw: the object does not exist, and the next thread to need it tries again.
extern "C" void __cxa_guard_abort(int64_t* guard) { EndCreation(guard, false); }

// Each thread's exception-handling globals, laid out as the C++ ABI gives them, in the module's thread-local
// storage, whose slot the loader gives at load and takes back at unload.
namespace {

struct ExceptionGlobals {
    void* caughtExceptions;
    unsigned int uncaughtExceptions;
};

thread_local ExceptionGlobals ThreadExceptionGlobals;

}  // namespace

extern "C" void* __cxa_get_globals() { return &ThreadExceptionGlobals; }

extern "C" void* __cxa_get_globals_fast() { return &ThreadExceptionGlobals; }

// Registered before every other teardown of the module, by the first of its static initialisers, so that it
// runs after all of them: no exception is thrown in the module after it.
namespace {

void FreeExceptionReserve() { __gnu_cxx::__freeres(); }

struct ExceptionReserveRelease {
    ExceptionReserveRelease() { atexit(FreeExceptionReserve); }
};

__attribute__((init_priority(101))) ExceptionReserveRelease ReleaseExceptionReserveAtUnload;

}  // namespace
