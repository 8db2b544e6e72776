// Helper process of the tracing tests: a provider, or a session that dies without cleaning up.
//   provider GUID COUNT      registers GUID, prints "registered STATUS", waits until enabled, writes COUNT events
//                            (id i, payload "child i"), prints "written" and exits
//   dead-session NAME GUID   starts session NAME enabling GUID at level 4, prints "started", exits at once
//   session NAME GUID        the same, but exits only when its standard input closes
//   fork MODE GUID COUNT     registers GUID, waits until enabled, writes COUNT events (id 1), forks, prints
//                            "child PID", writes COUNT more (id 3) while the child runs, waits for it, writes one
//                            last event (id 9), prints "written" and exits. The child, by MODE: "exit" writes one
//                            event (id 2, as a module's unload line would) and calls exit(); "trace" writes COUNT
//                            events (id 2) and exits; "exec" runs this program as "provider GUID COUNT"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <pal/evntprov.h>
#include <pal/host/tracesession.h>

namespace {

std::atomic<bool> enabled{false};

void NTAPI OnEnable(LPCGUID, ULONG code, UCHAR, ULONGLONG, ULONGLONG, PEVENT_FILTER_DESCRIPTOR, PVOID) {
    if (code == EVENT_CONTROL_CODE_ENABLE_PROVIDER) enabled = true;
    if (code == EVENT_CONTROL_CODE_DISABLE_PROVIDER) enabled = false;
}

void Write(REGHANDLE handle, USHORT id, const std::string& text) {
    EVENT_DESCRIPTOR descriptor{};
    descriptor.Id = id;
    descriptor.Level = TRACE_LEVEL_INFORMATION;
    EVENT_DATA_DESCRIPTOR data{};
    data.Ptr = reinterpret_cast<ULONG_PTR>(text.data());
    data.Size = static_cast<ULONG>(text.size());
    EventWriteTransfer(handle, &descriptor, nullptr, nullptr, 1, &data);
}

int RunForkingProvider(const char* self, const std::string& mode, const GUID& guid, int count) {
    REGHANDLE handle = 0;
    if (EventRegister(&guid, OnEnable, nullptr, &handle) != ERROR_SUCCESS) return 1;
    for (int waited = 0; !enabled && waited < 1000; ++waited) usleep(10000);
    for (int i = 0; i < count; ++i) Write(handle, 1, "parent before fork " + std::to_string(i));
    fflush(stdout);
    pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        if (mode == "exec") {
            std::string guidText = pal::FormatGuid(guid);
            std::string countText = std::to_string(count);
            execl(self, self, "provider", guidText.c_str(), countText.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int childCount = mode == "trace" ? count : 1;
        for (int i = 0; i < childCount; ++i) Write(handle, 2, "child " + std::to_string(i));
        exit(0);
    }
    printf("child %d\n", static_cast<int>(child));
    fflush(stdout);
    for (int i = 0; i < count; ++i) Write(handle, 3, "parent after fork " + std::to_string(i));
    int status = 0;
    waitpid(child, &status, 0);
    Write(handle, 9, "parent done");
    EventUnregister(handle);
    printf("written\n");
    fflush(stdout);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

int RunProvider(const GUID& guid, int count) {
    REGHANDLE handle = 0;
    ULONG status = EventRegister(&guid, OnEnable, nullptr, &handle);
    printf("registered %u\n", status);
    fflush(stdout);
    if (status != ERROR_SUCCESS) return 0;
    for (int waited = 0; !enabled && waited < 1000; ++waited) usleep(10000);
    for (int i = 0; i < count; ++i) {
        std::string text = "child " + std::to_string(i);
        EVENT_DESCRIPTOR descriptor{};
        descriptor.Id = static_cast<USHORT>(i);
        descriptor.Level = TRACE_LEVEL_INFORMATION;
        EVENT_DATA_DESCRIPTOR data{};
        data.Ptr = reinterpret_cast<ULONG_PTR>(text.data());
        data.Size = static_cast<ULONG>(text.size());
        EventWriteTransfer(handle, &descriptor, nullptr, nullptr, 1, &data);
    }
    EventUnregister(handle);
    printf("written\n");
    fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    GUID guid{};
    if (argc == 4 && strcmp(argv[1], "provider") == 0 && pal::ParseGuid(argv[2], &guid)) {
        return RunProvider(guid, atoi(argv[3]));
    }
    if (argc == 5 && strcmp(argv[1], "fork") == 0 && pal::ParseGuid(argv[3], &guid)) {
        return RunForkingProvider(argv[0], argv[2], guid, atoi(argv[4]));
    }
    bool untilInputCloses = argc == 4 && strcmp(argv[1], "session") == 0;
    if (argc == 4 && (strcmp(argv[1], "dead-session") == 0 || untilInputCloses) && pal::ParseGuid(argv[3], &guid)) {
        std::string error;
        auto session = pal::TraceSession::Start(argv[2], &error);
        if (session == nullptr || !session->EnableProvider(guid, TRACE_LEVEL_INFORMATION)) {
            fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        printf("started\n");
        fflush(stdout);
        char ignored[64];
        while (untilInputCloses && read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
        }
        _exit(0);  // no destructors: the session's files stay behind, as after a crash
    }
    fprintf(stderr,
            "usage: trace_child_provider provider GUID COUNT | fork MODE GUID COUNT | dead-session NAME GUID |"
            " session NAME GUID\n");
    return 2;
}
