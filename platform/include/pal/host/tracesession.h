// Event tracing, consumer side: a trace session enables providers at a level and receives their events.
// Sessions meet providers of any process through the sessions directory (setting PAL_TRACE_SESSIONS_DIR, read
// when a session starts and when a provider registers; a registration keeps the directory it found).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "pal/evntprov.h"

// The layer builds with hidden visibility; its C++ entry points for tools and tests are exported by this.
#ifndef PAL_API
#define PAL_API __attribute__((visibility("default")))
#endif

namespace pal {

struct TraceEventData {
    UCHAR type = 0;  // EVENT_DATA_DESCRIPTOR_TYPE_*
    std::vector<BYTE> bytes;
};

struct TraceEventRecord {
    uint64_t timestampNs = 0;  // wall-clock time of the write, nanoseconds since the Unix epoch
    uint32_t processId = 0;
    uint32_t threadId = 0;
    // The writer's user, as the session saw its connection; kUnknownUser where nobody saw it (a recording).
    static constexpr uint32_t kUnknownUser = 0xFFFFFFFFu;
    uint32_t userId = kUnknownUser;
    GUID provider{};
    EVENT_DESCRIPTOR descriptor{};
    std::vector<TraceEventData> data;
    // Events of the same provider process that were dropped for this session just before this one (they were
    // written after the provider's previous event that arrived); LostEvents counts them too.
    uint64_t lostBefore = 0;
};

// A session's buffer: the ring that each provider it enables writes its events into, for it alone. What a reader
// that loses its processor for a while finds waiting for it; events that find it full are lost. A power of two,
// from the least that holds the largest event to a bound on the memory a session may ask of each traced process.
constexpr size_t kDefaultTraceBufferBytes = size_t{4} << 20;
constexpr size_t kMinTraceBufferBytes = size_t{256} << 10;
constexpr size_t kMaxTraceBufferBytes = size_t{64} << 20;
// Empty when `bytes` may be a session's buffer size; otherwise why it may not.
PAL_API std::string TraceBufferSizeProblem(uint64_t bytes);

class PAL_API TraceSession {
public:
    // Creates the session `name` in the sessions directory, with a buffer of `bufferBytes` from each provider.
    // Null, with a message in `error`, on failure (for example when a live session of that name exists, or the
    // buffer size is not one that TraceBufferSizeProblem accepts).
    static std::unique_ptr<TraceSession> Start(const std::string& name, std::string* error,
                                               size_t bufferBytes = kDefaultTraceBufferBytes);
    // A session that only this process's providers join: in the directory of setting
    // PAL_TRACE_PROCESS_SESSIONS_DIR, a private directory of this user that must be set before the providers
    // register. It needs no right to the shared sessions directory, and the process's providers still reach
    // the sessions there.
    static std::unique_ptr<TraceSession> StartForThisProcess(const std::string& name, std::string* error);
    ~TraceSession();
    TraceSession(const TraceSession&) = delete;
    TraceSession& operator=(const TraceSession&) = delete;

    // Enables `provider` at `level` (0 meaning every level); providers hear of it through their enable callback.
    // False, with a message in `error`, when the provider already serves as many sessions as it may.
    bool EnableProvider(const GUID& provider, UCHAR level, ULONGLONG matchAnyKeyword = 0,
                        ULONGLONG matchAllKeyword = 0, std::string* error = nullptr);
    bool DisableProvider(const GUID& provider);
    // Asks the enabled provider to report its state (control code 2); the enable level stays as it is.
    bool CaptureState(const GUID& provider);

    // Waits up to `timeoutMs` milliseconds (negative: without limit) for the next event. False on timeout, or
    // when a signal interrupted the wait. With 0 it takes an event only if one was already written: in a ring,
    // or on a connection that the session had yet to take in. One reader at a time.
    bool NextEvent(TraceEventRecord* event, int timeoutMs);
    // Events that providers dropped because this session's buffer was full, and those that arrived malformed or
    // naming a writer other than the process that sent them.
    uint64_t LostEvents() const;
    // What the session did about a provider that misbehaved (refused its events, dropped its connection), one
    // line at a time; false when nothing is left to say.
    bool NextNotice(std::string* text);

    struct State;

private:
    explicit TraceSession(std::unique_ptr<State> state);
    static std::unique_ptr<TraceSession> StartIn(const std::string& directory, const std::string& name,
                                                 size_t bufferBytes, std::string* error);
    std::unique_ptr<State> state_;
};

// The GUID that TraceLogging and EventSource tools derive from a provider name.
PAL_API GUID ProviderGuidFromName(const std::string& name);
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", braces optional, either case; FormatGuid writes lower case, no braces.
PAL_API bool ParseGuid(const std::string& text, GUID* guid);
PAL_API std::string FormatGuid(const GUID& guid);

}  // namespace pal
