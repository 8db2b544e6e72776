// A host process that ends while its threads are inside TraceOutput: the module's detach at process exit
// comes after those threads are gone, perhaps holding the trace lock, and must end all the same.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>

#include "AgentModule.h"

namespace {

constexpr int kExits = 60;
// A process that has not ended by then hangs: an exit takes well under a second here.
constexpr DWORD kExitTimeoutMs = 10000;

// exit-while-tracing.exe, built beside this program.
std::wstring ExitProgram() {
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring program(path, length);
    return program.substr(0, program.find_last_of(L"\\/") + 1) + L"exit-while-tracing.exe";
}

TEST(ProcessExit, NoneOfSixtyExitsWithFourThreadsInsideTraceOutputHangs) {
    std::wstring command = L"\"" + ExitProgram() + L"\" \"" + Settings().module + L"\"";
    int hung = 0;
    int failed = 0;
    for (int i = 0; i < kExits; ++i) {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        std::wstring line = command;
        ASSERT_TRUE(CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
            << "error " << GetLastError();
        CloseHandle(process.hThread);
        DWORD exitCode = 0;
        if (WaitForSingleObject(process.hProcess, kExitTimeoutMs) != WAIT_OBJECT_0) {
            ++hung;
            TerminateProcess(process.hProcess, 1);
            WaitForSingleObject(process.hProcess, INFINITE);
        } else if (!GetExitCodeProcess(process.hProcess, &exitCode) || exitCode != 0) {
            ++failed;
        }
        CloseHandle(process.hProcess);
    }
    printf("%d process exits with 4 threads inside TraceOutput: %d hung, %d failed\n", kExits, hung, failed);
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
}

}  // namespace
