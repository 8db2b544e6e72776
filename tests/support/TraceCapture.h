// A real trace session in the test process that listens to the module's provider and decodes its events.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <pal/host/tracelogging.h>
#include <pal/host/tracesession.h>

struct CapturedEvent {
    pal::TraceEventRecord record;
    pal::DecodedEvent decoded;
    std::string decodeError;

    USHORT Id() const { return record.descriptor.Id; }
    UCHAR Level() const { return record.descriptor.Level; }
    // The "msg" field as UTF-8, or empty when the event has no such field.
    std::string Message() const;
    // The payload as the provider wrote it, terminator excluded.
    std::u16string MessageUnits() const;
};

GUID AgentProviderGuid();

class TraceCapture {
public:
    // Starts a session and enables the module's provider at `level`.
    explicit TraceCapture(UCHAR level = TRACE_LEVEL_INFORMATION, ULONGLONG matchAnyKeyword = 0,
                          ULONGLONG matchAllKeyword = 0);
    ~TraceCapture();

    bool Started() const { return session_ != nullptr; }
    const std::string& Error() const { return error_; }

    // Each waits until providers of this process have heard of the change.
    void Enable(UCHAR level, ULONGLONG matchAnyKeyword = 0, ULONGLONG matchAllKeyword = 0);
    void Disable();
    void CaptureState();

    // Every event written so far that has not been taken yet. Providers write before the call that writes
    // returns, so whatever a test's calls (or a child process that has ended) wrote is there, and nothing is
    // waited for.
    std::vector<CapturedEvent> Drain();
    // Waits until `count` events have arrived or `timeoutMs` passed; returns what arrived.
    std::vector<CapturedEvent> WaitFor(size_t count, int timeoutMs = 10000);
    uint64_t Lost() const;

private:
    std::unique_ptr<pal::TraceSession> session_;
    std::string error_;
};

// Messages of `events`, in order.
std::vector<std::string> Messages(const std::vector<CapturedEvent>& events);
