// Shared helpers of the platform layer's sources: the call gate every exported operation passes through, and
// what the test controls (platform/testing) set in it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "pal/winbase.h"

namespace pal {

// Records the call in the journal and reports whether an injected fault fails it; `*code` is then the fault's code.
// `format` describes the arguments, printf style, for the journal line. The gate runs before the work, so an
// acquiring call journals its inputs only; a releasing call journals the handle it releases (%p), so tests can
// match releases to the handles they were given. Operations pass through PAL_CALL_GATE, below.
bool CallGate(const char* operation, uint32_t* code, const char* format = nullptr, ...)
    __attribute__((format(printf, 3, 4)));

namespace gate {
#ifdef AGENT_TEST_CONTROLS
// Set while a test control is in use: a fault armed or a journal kept.
extern std::atomic<bool> active;
inline bool Active() { return active.load(std::memory_order_acquire); }
#else
// Without the test controls nothing can arm a fault or keep a journal.
constexpr bool Active() { return false; }
#endif
}  // namespace gate

}  // namespace pal

// The call gate as every operation passes it: while no test control is in use, a load and a branch, and the
// journal's arguments are not even evaluated; in a build without the test controls, nothing.
#define PAL_CALL_GATE(operation, code, ...) (::pal::gate::Active() && ::pal::CallGate(operation, code, ##__VA_ARGS__))

namespace pal {

// Reads a setting from the environment, or `fallback` when it is unset or empty. Exported: the host library's
// sources read settings too.
__attribute__((visibility("default"))) const char* Setting(const char* name, const char* fallback);

// UTF-16 to UTF-8; false, leaving `text` as it was, for an unpaired surrogate, which has no UTF-8 form.
bool Utf8FromUtf16(const WCHAR* wide, std::string* text);

inline bool SameGuid(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           __builtin_memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

// What the layer has handed out and not had back: handles of every kind, and heap blocks (LocalAlloc,
// CoTaskMemAlloc, HeapAlloc and RPC strings). The test controls read them, so a test can see that every handle and
// block an operation obtained was released.
namespace live {
void BlockObtained();
void BlockReleased();
#ifdef AGENT_TEST_CONTROLS
#pragma GCC visibility push(default)
size_t Handles();
size_t Bindings();  // of the handles, the RPC bindings
size_t Blocks();
#pragma GCC visibility pop
#endif
}  // namespace live

#ifdef AGENT_TEST_CONTROLS
// The gate's state as the test controls set and read it; the layer itself never calls these. They also take it
// from PAL_FAULTS and PAL_JOURNAL_FILE when the layer loads. A build without the test controls has none of them.
namespace gate {

// What an armed fault does to the call it hits.
enum class FaultAction {
    Fail,           // that call fails with the code
    FailFromThere,  // that call and every later one fail with the code
    Raise,          // that call raises a structured exception with the code
    Pause,          // that call waits the code's number of milliseconds, then runs
};

#pragma GCC visibility push(default)
// The nth call from now (1 = the next one) of `operation` meets the fault.
void ArmFault(const std::string& operation, unsigned nth, uint32_t code, FaultAction action);
void ClearFaults();
unsigned FaultHits(const std::string& operation);
void BeginJournal();
void EndJournal();
std::vector<std::string> JournalEntries();
#pragma GCC visibility pop
}  // namespace gate

// Blocks until this process's trace notification thread has handled every change of the sessions directory
// made before the call.
__attribute__((visibility("default"))) void WaitForTraceNotifications();
#endif

}  // namespace pal
