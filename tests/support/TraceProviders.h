// Providers of the tracing and tool tests: a private sessions directory per test, enable-callback recording,
// providers registered for the length of a test and events written as any provider writes them.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pal/evntprov.h>
#include <pal/host/tracesession.h>

#include "ScratchDirectory.h"

// Points PAL_TRACE_SESSIONS_DIR at a fresh directory for the scope, then removes it and restores the setting.
class ScopedSessionsDirectory {
public:
    const std::string& Path() const { return directory_.Path(); }
    std::vector<std::string> Files() const { return DirectoryEntries(directory_.Path()); }

private:
    ScratchDirectory directory_{"pal-trace-test"};
    ScopedSetting setting_{"PAL_TRACE_SESSIONS_DIR", directory_.Path()};
};

struct EnableCall {
    ULONG code = 0;
    UCHAR level = 0;
    ULONGLONG matchAny = 0;
    ULONGLONG matchAll = 0;
    GUID source{};
    std::thread::id thread;
};

class CallbackRecorder {
public:
    static void NTAPI Callback(LPCGUID source, ULONG code, UCHAR level, ULONGLONG matchAny, ULONGLONG matchAll,
                               PEVENT_FILTER_DESCRIPTOR filter, PVOID context);
    std::vector<EnableCall> Calls();

private:
    std::mutex mutex_;
    std::vector<EnableCall> calls_;
};

// A registration that ends with the scope.
class TestProvider {
public:
    TestProvider(const GUID& guid, CallbackRecorder* recorder);
    ~TestProvider();
    void Unregister();
    ULONG Status() const { return status_; }
    REGHANDLE Handle() const { return handle_; }

private:
    ULONG status_ = 0;
    REGHANDLE handle_ = 0;
};

struct DataBlock {
    UCHAR type;
    std::vector<BYTE> bytes;
};

ULONG WriteEvent(REGHANDLE handle, UCHAR level, USHORT id, const std::vector<DataBlock>& data, ULONGLONG keyword = 0);

std::unique_ptr<pal::TraceSession> StartSession(const std::string& name);

std::vector<BYTE> Bytes(const std::string& text);
