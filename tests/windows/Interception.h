// The test program's view of the module's platform calls: the module's imports of the event API are replaced,
// before its entry point runs, by functions that record each call and play the part of trace sessions; the
// imports that bind, free bindings and delete critical sections are recorded on their way to the real ones.
#pragma once

#include <windows.h>
#include <evntprov.h>
#include <evntrace.h>
#include <rpc.h>

#include <stdint.h>

#include <string>
#include <vector>

struct CapturedEvent {
    EVENT_DESCRIPTOR descriptor{};
    ULONG dataCount = 0;
    std::vector<ULONG> types;  // per data descriptor
    std::vector<std::vector<BYTE>> data;
    std::wstring Message() const;  // the payload as UTF-16, without its terminator
};

struct RecordedCall {
    enum class Kind {
        EventRegister,
        EventSetInformation,
        EventWrite,
        EventUnregister,
        BindingCreated,
        BindingFreed,
        CriticalSectionDeleted,
    } kind;
    GUID provider{};             // EventRegister
    ULONG informationClass = 0;  // EventSetInformation
    std::vector<BYTE> information;
    REGHANDLE registration = 0;  // every event call
    CapturedEvent event;         // EventWrite
    std::wstring stringBinding;  // BindingCreated
    void* binding = nullptr;     // BindingCreated, BindingFreed
    void* criticalSection = nullptr;
};

// Arranges for the module named `moduleName` to be intercepted whenever it is loaded. Call once, first.
bool InterceptModuleImports(const wchar_t* moduleName);

// Points this program's own import `name` at `function`, keeping the bound import in *real.
void ReplaceProgramImport(const char* name, void* function, void** real);

// The calls recorded since the last Drain, in order; clears them.
std::vector<RecordedCall> Drain();
// The messages of the events among them.
std::vector<std::wstring> Messages(const std::vector<RecordedCall>& calls);

// Plays the trace sessions: from now on one listens at `level` (0: every level), or none when `level` is
// negative. A registered provider hears of it at once, on this thread; a provider that registers later, in
// EventRegister.
void SetListeningLevel(int level);
// Sends the registered provider a notification with this control code and level, as the platform would.
void NotifyProvider(ULONG controlCode, UCHAR level);
