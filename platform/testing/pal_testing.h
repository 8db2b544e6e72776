// Test-only controls of the platform layer: fault injection, the call journal and trace notification sync. They
// set the call gate (platform/src/gate.cpp) and read what it recorded; only tests and the tools' test modes link
// them, the module never does.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace pal::testing {

// The nth call from now (1 = the next one) of the platform operation named `operation` fails with `code`.
void SetFault(const std::string& operation, unsigned nth, uint32_t code);
// The same, and every later call of `operation` fails too.
void SetPersistentFault(const std::string& operation, unsigned nth, uint32_t code);
// The nth call from now of `operation` raises a structured exception with `code`, as a failure inside the
// platform would on Windows.
void SetRaisingFault(const std::string& operation, unsigned nth, uint32_t code);
// The nth call from now of `operation` waits `milliseconds` before it runs, holding its thread at that point.
void SetPausingFault(const std::string& operation, unsigned nth, unsigned milliseconds);
void ClearFaults();
// How many calls of `operation` an injected fault has failed so far.
unsigned FaultHits(const std::string& operation);

// Starts recording the platform calls the module makes, one line each: the operation name, then its arguments.
void JournalBegin();
void JournalEnd();
std::vector<std::string> JournalEntries();

// What the platform layer has handed out in this process and not had back: live handles of every kind (files,
// CryptoAPI providers and keys, CNG algorithms, keys and hashes, RPC bindings), and live heap blocks (LocalAlloc,
// CoTaskMemAlloc, HeapAlloc and RPC strings).
size_t LiveHandles();
// Of the live handles, the RPC bindings: a client keeps its bindings from call to call.
size_t LiveBindings();
size_t LiveBlocks();

// Blocks until this process's trace notification thread has handled every change of the sessions directory
// made before the call, so an enable or disable a test just made has reached the in-process providers.
void SyncTraceNotifications();

}  // namespace pal::testing
