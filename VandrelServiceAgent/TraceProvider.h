// The event-trace provider KELMPylox: its constant TraceLogging metadata and the write of one trace line.
#pragma once

#include <atomic>

#include "Win32Api.h"

constexpr size_t kTraceMetadataSize = 150;
extern const BYTE TraceMetadata[kTraceMetadataSize];

struct TraceProviderState {
    // Written by the enable callback on a platform thread, read once per write; a relaxed atomic is a plain
    // aligned 32-bit access, and no lock is needed.
    std::atomic<ULONG> EnabledLevelPlusOne;
    const BYTE* ProviderTraits;
    REGHANDLE RegistrationHandle;
};

// Registers the provider on its first call, then writes `message` as the event of `level` when a trace
// session listens at that level.
void WriteTraceEvent(int level, LPCWSTR message);

// The platform's enable callback; the context is the provider state.
void NTAPI TraceProviderEnableCallback(LPCGUID sourceId, ULONG controlCode, UCHAR level, ULONGLONG matchAnyKeyword,
                                       ULONGLONG matchAllKeyword, PEVENT_FILTER_DESCRIPTOR filterData,
                                       PVOID context);
