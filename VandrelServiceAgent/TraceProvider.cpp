// The event-trace provider KELMPylox: metadata block, registration on the first message, the enable callback,
// level filtering, the event write, and unregistration at static teardown.
#include "TraceProvider.h"

#include <stdlib.h>
#include <string.h>

#include "ProcessTermination.h"
#include "WideFormat.h"

namespace {

constexpr size_t kProviderRecordOffset = 120;
constexpr size_t kProviderTraitsOffset = kProviderRecordOffset + 1 + sizeof(GUID);
constexpr ULONG kProviderTraitsSize = 12;
constexpr size_t kEventMetadataOffset = 12;  // the remaining-size field within an event record
constexpr ULONG kEventMetadataSize = 14;
constexpr UCHAR kTraceLoggingChannel = 11;

// Block offsets of the event records by level; an event's Id is the offset of its record's channel byte.
constexpr USHORT kEventRecordOffset[] = {0, 16, 68, 42, 94};

}  // namespace

// clang-format off
#define TRACE_EVENT_RECORD(level)                                                   \
    0x03, kTraceLoggingChannel, level, 0x00,              /* event, channel, level, opcode */ \
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,       /* keyword */                       \
    0x0E, 0x00, 0x00,                                     /* remaining size 14, no tags */    \
    'S', 'w', 'A', 'g', 't', 0x00,                        /* event name */                    \
    'm', 's', 'g', 0x00, 0x01                             /* field "msg": UTF-16 string */

const BYTE TraceMetadata[kTraceMetadataSize] = {
    'E', 'T', 'W', '0', 0x10, 0x00, 0x00, 0x01,               /* signature, header size, version, flags */
    0x86, 0x0E, 0x04, 0x88, 0x2B, 0x05, 0x8A, 0xBB,           /* magic */
    TRACE_EVENT_RECORD(TRACE_LEVEL_CRITICAL),
    TRACE_EVENT_RECORD(TRACE_LEVEL_WARNING),
    TRACE_EVENT_RECORD(TRACE_LEVEL_ERROR),
    TRACE_EVENT_RECORD(TRACE_LEVEL_INFORMATION),
    0x04,                                                     /* provider */
    /* {97c61da1-18c7-51a6-63cd-67819820b06a}, the GUID that EventSource tools derive from "KELMPylox" */
    0xA1, 0x1D, 0xC6, 0x97, 0xC7, 0x18, 0xA6, 0x51, 0x63, 0xCD, 0x67, 0x81, 0x98, 0x20, 0xB0, 0x6A,
    0x0C, 0x00,                                               /* remaining size 12 */
    'K', 'E', 'L', 'M', 'P', 'y', 'l', 'o', 'x', 0x00,        /* provider name */
    0x01,                                                     /* end */
};
// clang-format on

namespace {

TraceProviderState TraceProvider = {0, TraceMetadata + kProviderTraitsOffset, 0};

void UnregisterTraceProvider() {
    // A process that ends takes its registration with it; unregistering could wait for an enable callback
    // whose thread the exit has ended.
    if (!ProcessIsTerminating()) EventUnregister(TraceProvider.RegistrationHandle);
    TraceProvider.RegistrationHandle = 0;
    TraceProvider.EnabledLevelPlusOne.store(0, std::memory_order_relaxed);
}

void RegisterTraceProvider() {
    GUID providerId;
    memcpy(&providerId, TraceProvider.ProviderTraits - sizeof(GUID), sizeof providerId);
    ULONG status =
        EventRegister(&providerId, TraceProviderEnableCallback, &TraceProvider, &TraceProvider.RegistrationHandle);
    if (status == ERROR_SUCCESS) {
        USHORT traitsSize;
        memcpy(&traitsSize, TraceProvider.ProviderTraits, sizeof traitsSize);
        EventSetInformation(TraceProvider.RegistrationHandle, EventProviderSetTraits,
                            const_cast<BYTE*>(TraceProvider.ProviderTraits), traitsSize);
    }
    // Scheduled even when registration failed, so teardown always unregisters.
    atexit(UnregisterTraceProvider);
}

bool RunRegisterTraceProviderOnce() {
    RegisterTraceProvider();
    return true;
}

}  // namespace

void NTAPI TraceProviderEnableCallback(LPCGUID, ULONG controlCode, UCHAR level, ULONGLONG, ULONGLONG,
                                       PEVENT_FILTER_DESCRIPTOR, PVOID context) {
    auto* provider = static_cast<TraceProviderState*>(context);
    if (provider == nullptr) return;
    if (controlCode == EVENT_CONTROL_CODE_DISABLE_PROVIDER) {
        provider->EnabledLevelPlusOne.store(0, std::memory_order_relaxed);
    } else if (controlCode == EVENT_CONTROL_CODE_ENABLE_PROVIDER) {
        provider->EnabledLevelPlusOne.store(level == 0 ? 256u : level + 1u, std::memory_order_relaxed);
    }
}

void WriteTraceEvent(int level, LPCWSTR message) {
    // Thread-safe one-time initialisation; it never runs again, whatever its outcome.
    static const bool registered = RunRegisterTraceProviderOnce();
    (void)registered;

    if (level < TRACE_LEVEL_CRITICAL || level > TRACE_LEVEL_INFORMATION) return;
    if (TraceProvider.EnabledLevelPlusOne.load(std::memory_order_relaxed) <= static_cast<ULONG>(level)) return;

    static const WCHAR kEmpty[] = {0};
    if (message == nullptr) message = kEmpty;
    const size_t units = WideLength(message);

    const BYTE* record = TraceMetadata + kEventRecordOffset[level];
    EVENT_DESCRIPTOR descriptor{};
    descriptor.Id = kEventRecordOffset[level] + 1;
    descriptor.Version = 0;
    descriptor.Channel = record[1];
    descriptor.Level = record[2];
    descriptor.Opcode = record[3];
    descriptor.Task = 0;
    descriptor.Keyword = 0;

    // The descriptor type is the low byte of Reserved; older SDK headers name only that field.
    EVENT_DATA_DESCRIPTOR data[3]{};
    data[0].Ptr = reinterpret_cast<ULONG_PTR>(TraceProvider.ProviderTraits);
    data[0].Size = kProviderTraitsSize;
    data[0].Reserved = EVENT_DATA_DESCRIPTOR_TYPE_PROVIDER_METADATA;
    data[1].Ptr = reinterpret_cast<ULONG_PTR>(record + kEventMetadataOffset);
    data[1].Size = kEventMetadataSize;
    data[1].Reserved = EVENT_DATA_DESCRIPTOR_TYPE_EVENT_METADATA;
    data[2].Ptr = reinterpret_cast<ULONG_PTR>(message);
    data[2].Size = static_cast<ULONG>((units + 1) * sizeof(WCHAR));
    data[2].Reserved = EVENT_DATA_DESCRIPTOR_TYPE_NONE;

    EventWriteTransfer(TraceProvider.RegistrationHandle, &descriptor, nullptr, nullptr, 3, data);
}
