// Shared helpers of the platform layer's sources: the call gate every exported operation passes through, and
// what the test controls (platform/testing) set in it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "pal/winbase.h"

namespace pal {

// Records the call in the journal and reports whether an injected fault fails it; `*code` is then the fault's code.
// `format` describes the arguments, printf style, for the journal line. The gate runs before the work, so an
// acquiring call journals its inputs only; a releasing call journals the handle it releases (%p), so tests can
// match releases to the handles they were given.
bool CallGate(const char* operation, uint32_t* code, const char* format = nullptr, ...)
    __attribute__((format(printf, 3, 4)));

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
#pragma GCC visibility push(default)
size_t Handles();
size_t Bindings();  // of the handles, the RPC bindings
size_t Blocks();
#pragma GCC visibility pop
}  // namespace live

// The gate's state as the test controls set and read it; the layer itself never calls these. Builds with
// AGENT_TEST_CONTROLS also take it from PAL_FAULTS and PAL_JOURNAL_FILE at the first call.
namespace gate {
#pragma GCC visibility push(default)
// The nth call from now (1 = the next one) of `operation` fails with `code`, or with `raise` raises it;
// with `persistent`, that call and every later one fail. With `pause`, that call waits `code` milliseconds
// instead, then runs.
void ArmFault(const std::string& operation, unsigned nth, uint32_t code, bool persistent, bool raise,
              bool pause = false);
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

}  // namespace pal
