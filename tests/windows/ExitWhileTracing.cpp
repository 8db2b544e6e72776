// exit-while-tracing MODULE: loads the module, starts four threads that write host text through TraceOutput
// without a pause, and ends the process with the module still loaded once all four are writing. The process
// detach then comes with the other threads already gone, any of them perhaps inside the module.
#include <windows.h>

#include <stdio.h>

#include "AgentExports.h"

namespace {

constexpr LONG kThreads = 4;
// Calls each thread makes before the process ends, so that all of them are in their loops.
constexpr LONG kCallsBeforeExit = 100;

decltype(&TraceOutput) Trace = nullptr;
volatile LONG ThreadsWriting = 0;

DWORD WINAPI TraceWithoutPause(LPVOID) {
    static const wchar_t kText[] = L"host text from a thread that the process exit ends";
    for (LONG calls = 1;; ++calls) {
        Trace(static_cast<int>(sizeof kText - sizeof(wchar_t)), kText);
        if (calls == kCallsBeforeExit) InterlockedIncrement(&ThreadsWriting);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: exit-while-tracing MODULE\n");
        return 2;
    }
    HMODULE module = LoadLibraryW(argv[1]);
    if (module == nullptr) {
        fprintf(stderr, "exit-while-tracing: cannot load the module: error %lu\n", GetLastError());
        return 1;
    }
    Trace = reinterpret_cast<decltype(&TraceOutput)>(reinterpret_cast<void*>(GetProcAddress(module, "TraceOutput")));
    if (Trace == nullptr) return 1;
    for (LONG i = 0; i < kThreads; ++i) {
        HANDLE thread = CreateThread(nullptr, 0, TraceWithoutPause, nullptr, 0, nullptr);
        if (thread == nullptr) return 1;
        CloseHandle(thread);
    }
    while (ThreadsWriting < kThreads) Sleep(1);
    // Returning ends the process: the runtime's exit ends the other threads, then detaches the module.
    return 0;
}
