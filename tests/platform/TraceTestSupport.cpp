// Shared pieces of the tracing tests: a private sessions directory per test, enable-callback recording and
// providers registered for the length of a test.
#include "TraceTestSupport.h"

#include <dirent.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "pal_testing.h"

namespace {
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
}  // namespace

ScopedSessionsDirectory::ScopedSessionsDirectory() {
    char pattern[] = "/tmp/pal-trace-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return;
    }
    path_ = pattern;
    if (const char* previous = getenv("PAL_TRACE_SESSIONS_DIR"); previous != nullptr) {
        previous_ = previous;
        hadPrevious_ = true;
    }
    setenv("PAL_TRACE_SESSIONS_DIR", path_.c_str(), 1);
}

ScopedSessionsDirectory::~ScopedSessionsDirectory() {
    if (hadPrevious_) {
        setenv("PAL_TRACE_SESSIONS_DIR", previous_.c_str(), 1);
    } else {
        unsetenv("PAL_TRACE_SESSIONS_DIR");
    }
    if (!path_.empty()) nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::vector<std::string> ScopedSessionsDirectory::Files() const {
    std::vector<std::string> files;
    if (DIR* listing = opendir(path_.c_str())) {
        while (dirent* entry = readdir(listing)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") files.push_back(name);
        }
        closedir(listing);
    }
    std::sort(files.begin(), files.end());
    return files;
}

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
