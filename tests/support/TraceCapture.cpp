// A real trace session in the test process that listens to the module's provider and decodes its events.
#include "TraceCapture.h"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "pal_testing.h"

namespace {

CapturedEvent Capture(pal::TraceEventRecord record) {
    CapturedEvent event;
    event.record = std::move(record);
    pal::DecodeTraceLoggingEvent(event.record, &event.decoded, &event.decodeError);
    return event;
}

std::string UniqueSessionName() {
    static std::atomic<int> counter{0};
    return "test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

std::string CapturedEvent::Message() const {
    for (const pal::DecodedField& field : decoded.fields) {
        if (field.name == "msg") return field.value;
    }
    return {};
}

std::u16string CapturedEvent::MessageUnits() const {
    if (record.data.size() < 3) return {};
    const std::vector<BYTE>& bytes = record.data[2].bytes;
    std::u16string units(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    if (!units.empty() && units.back() == u'\0') units.pop_back();
    return units;
}

GUID AgentProviderGuid() { return pal::ProviderGuidFromName("KELMPylox"); }

TraceCapture::TraceCapture(UCHAR level, ULONGLONG matchAnyKeyword, ULONGLONG matchAllKeyword) {
    session_ = pal::TraceSession::Start(UniqueSessionName(), &error_);
    if (session_ != nullptr) Enable(level, matchAnyKeyword, matchAllKeyword);
}

TraceCapture::~TraceCapture() {
    session_.reset();
    pal::testing::SyncTraceNotifications();
}

void TraceCapture::Enable(UCHAR level, ULONGLONG matchAnyKeyword, ULONGLONG matchAllKeyword) {
    session_->EnableProvider(AgentProviderGuid(), level, matchAnyKeyword, matchAllKeyword);
    pal::testing::SyncTraceNotifications();
}

void TraceCapture::Disable() {
    session_->DisableProvider(AgentProviderGuid());
    pal::testing::SyncTraceNotifications();
}

void TraceCapture::CaptureState() {
    session_->CaptureState(AgentProviderGuid());
    pal::testing::SyncTraceNotifications();
}

std::vector<CapturedEvent> TraceCapture::Drain() {
    std::vector<CapturedEvent> events;
    pal::TraceEventRecord record;
    while (session_->NextEvent(&record, 0)) events.push_back(Capture(std::move(record)));
    return events;
}

std::vector<CapturedEvent> TraceCapture::WaitFor(size_t count, int timeoutMs) {
    std::vector<CapturedEvent> events;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    pal::TraceEventRecord record;
    while (events.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !session_->NextEvent(&record, static_cast<int>(left.count()))) break;
        events.push_back(Capture(std::move(record)));
    }
    return events;
}

uint64_t TraceCapture::Lost() const { return session_->LostEvents(); }

std::vector<std::string> Messages(const std::vector<CapturedEvent>& events) {
    std::vector<std::string> messages;
    for (const CapturedEvent& event : events) messages.push_back(event.Message());
    return messages;
}
