// Helper process of the tracing tests: a provider, or a session that dies without cleaning up.
//   provider GUID COUNT      registers GUID, prints "registered STATUS", waits until enabled, writes COUNT events
//                            (id i, payload "child i"), prints "written" and exits
//   dead-session NAME GUID   starts session NAME enabling GUID at level 4, prints "started", exits at once
//   session NAME GUID        the same, but exits only when its standard input closes
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
    fprintf(stderr, "usage: trace_child_provider provider GUID COUNT | dead-session NAME GUID | session NAME GUID\n");
    return 2;
}
