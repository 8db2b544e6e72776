// agent-service.exe under the service control manager: installed with --install, started by the manager,
// called through the module, stopped by the manager with its state and exit code, and removed with
// --uninstall. Each test needs a process of its own under Wine, as the service export tests do.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>

#include <fstream>
#include <string>
#include <vector>

#include "AgentModule.h"

namespace {

constexpr DWORD kLongestStateChangeMs = 30000;
const wchar_t kServiceName[] = L"AgentService";

const char* StateName(DWORD state) {
    switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    default: return "another state";
    }
}

// agent-service.exe with `arguments`, to its end: its exit code.
DWORD RunServiceProgram(const std::wstring& arguments) {
    std::wstring commandLine = L"\"" + Settings().service + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(Settings().service.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        return GetLastError();
    }
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exitCode = 1;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hProcess);
    return exitCode;
}

class ServiceManager : public ::testing::Test {
protected:
    void SetUp() override {
        // A service left installed by an earlier run that failed half-way goes first.
        RunServiceProgram(L"--uninstall");
        manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        ASSERT_NE(manager_, nullptr) << "error " << GetLastError();
    }

    void TearDown() override {
        if (service_ != nullptr) CloseServiceHandle(service_);
        if (manager_ != nullptr) CloseServiceHandle(manager_);
        RunServiceProgram(L"--uninstall");
    }

    void Install(const std::wstring& registry) {
        ASSERT_EQ(RunServiceProgram(L"--install --registry \"" + registry + L"\""), 0u);
        service_ = OpenServiceW(manager_, kServiceName, SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
        ASSERT_NE(service_, nullptr) << "error " << GetLastError();
    }

    SERVICE_STATUS_PROCESS Status() {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        EXPECT_TRUE(QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                         sizeof status, &needed));
        return status;
    }

    // Waits until the service has left `pending`, noting each state it reports on the way.
    SERVICE_STATUS_PROCESS WaitWhile(DWORD pending) {
        SERVICE_STATUS_PROCESS status = Status();
        for (DWORD waited = 0; status.dwCurrentState == pending && waited < kLongestStateChangeMs; waited += 20) {
            Sleep(20);
            status = Status();
        }
        return status;
    }

    static std::wstring WriteRegistry(const char* text) {
        std::wstring path = Settings().scratch + L"\\manager.registry";
        std::ofstream out(Narrow(path), std::ios::binary | std::ios::trunc);
        out << text;
        return path;
    }

    SC_HANDLE manager_ = nullptr;
    SC_HANDLE service_ = nullptr;
};

TEST_F(ServiceManager, StartsTheServiceWhichAnswersThenStopsItWithExitCodeZero) {
    Install(WriteRegistry("device 1 100\n"));
    ASSERT_EQ(Status().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    ASSERT_TRUE(StartServiceW(service_, 0, nullptr)) << "error " << GetLastError();
    SERVICE_STATUS_PROCESS running = WaitWhile(SERVICE_START_PENDING);
    ASSERT_EQ(running.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING)) << StateName(running.dwCurrentState);
    EXPECT_EQ(running.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));

    int deviceStatus = 0;
    BYTE reply = 0;
    BOOLEAN answered = 0;
    {
        AgentModule module;
        ASSERT_TRUE(module.Loaded());
        answered = module.deviceStatus(nullptr, 1, &deviceStatus, &reply);
    }
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(reply, 1);
    EXPECT_EQ(deviceStatus, 100);

    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, running.dwProcessId);
    SERVICE_STATUS stopping{};
    ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &stopping)) << "error " << GetLastError();
    SERVICE_STATUS_PROCESS stopped = WaitWhile(SERVICE_STOP_PENDING);
    EXPECT_EQ(stopped.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED)) << StateName(stopped.dwCurrentState);
    EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(stopped.dwServiceSpecificExitCode, 0u);
    // The process ends once the service has stopped.
    if (process != nullptr) {
        EXPECT_EQ(WaitForSingleObject(process, kLongestStateChangeMs), WAIT_OBJECT_0);
        CloseHandle(process);
    }
    printf("service manager: started, %s, device 1 answered %d through the module; stopped: %s, exit code %lu\n",
           StateName(running.dwCurrentState), deviceStatus, StateName(stopped.dwCurrentState),
           stopped.dwWin32ExitCode);

    CloseServiceHandle(service_);
    service_ = nullptr;
    EXPECT_EQ(RunServiceProgram(L"--uninstall"), 0u);
    EXPECT_EQ(OpenServiceW(manager_, kServiceName, SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST_F(ServiceManager, ARegistryThatDoesNotLoadStopsTheServiceWithItsExitStatus) {
    Install(Settings().scratch + L"\\no-such.registry");
    ASSERT_TRUE(StartServiceW(service_, 0, nullptr)) << "error " << GetLastError();
    SERVICE_STATUS_PROCESS stopped = WaitWhile(SERVICE_START_PENDING);
    EXPECT_EQ(stopped.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED)) << StateName(stopped.dwCurrentState);
    EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(stopped.dwServiceSpecificExitCode, 1u);
    printf("service manager: a registry that does not load: %s, exit code %lu, service exit code %lu\n",
           StateName(stopped.dwCurrentState), stopped.dwWin32ExitCode, stopped.dwServiceSpecificExitCode);
}

}  // namespace
