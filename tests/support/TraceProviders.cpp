// Providers of the tracing and tool tests: enable-callback recording, registrations and raw event writes.
#include "TraceProviders.h"

#include <gtest/gtest.h>

void NTAPI CallbackRecorder::Callback(LPCGUID source, ULONG code, UCHAR level, ULONGLONG matchAny,
                                      ULONGLONG matchAll, PEVENT_FILTER_DESCRIPTOR, PVOID context) {
    auto* recorder = static_cast<CallbackRecorder*>(context);
    EnableCall call;
    call.code = code;
    call.level = level;
    call.matchAny = matchAny;
    call.matchAll = matchAll;
    call.source = source != nullptr ? *source : GUID{};
    call.thread = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(recorder->mutex_);
    recorder->calls_.push_back(call);
}

std::vector<EnableCall> CallbackRecorder::Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

TestProvider::TestProvider(const GUID& guid, CallbackRecorder* recorder) {
    status_ = EventRegister(&guid, recorder != nullptr ? CallbackRecorder::Callback : nullptr, recorder, &handle_);
}

TestProvider::~TestProvider() { Unregister(); }

void TestProvider::Unregister() {
    if (handle_ != 0) EventUnregister(handle_);
    handle_ = 0;
}

ULONG WriteEvent(REGHANDLE handle, UCHAR level, USHORT id, const std::vector<DataBlock>& data, ULONGLONG keyword) {
    EVENT_DESCRIPTOR descriptor{};
    descriptor.Id = id;
    descriptor.Level = level;
    descriptor.Keyword = keyword;
    std::vector<EVENT_DATA_DESCRIPTOR> descriptors(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        descriptors[i].Ptr = reinterpret_cast<ULONG_PTR>(data[i].bytes.data());
        descriptors[i].Size = static_cast<ULONG>(data[i].bytes.size());
        descriptors[i].Reserved = data[i].type;
    }
    return EventWriteTransfer(handle, &descriptor, nullptr, nullptr, static_cast<ULONG>(descriptors.size()),
                              descriptors.data());
}

std::unique_ptr<pal::TraceSession> StartSession(const std::string& name) {
    std::string error;
    std::unique_ptr<pal::TraceSession> session = pal::TraceSession::Start(name, &error);
    EXPECT_NE(session, nullptr) << error;
    return session;
}

std::vector<BYTE> Bytes(const std::string& text) { return std::vector<BYTE>(text.begin(), text.end()); }
