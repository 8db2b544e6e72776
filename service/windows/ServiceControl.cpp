// The service control manager's side of agent-service.exe: ServiceMain reports START_PENDING, runs the same
// start as the console, reports RUNNING, and on STOP or SHUTDOWN reports STOP_PENDING, stops listening and
// reports STOPPED with the run's exit status (NO_ERROR, or ERROR_SERVICE_SPECIFIC_ERROR carrying it).
#include <windows.h>

#include "ServiceControl.h"

#include <stdio.h>

#include "ServiceLog.h"

const wchar_t kServiceName[] = L"AgentService";

namespace {

const wchar_t kDisplayName[] = L"Agent service";
constexpr DWORD kStartWaitHintMs = 10000;
constexpr DWORD kStopWaitHintMs = 10000;
constexpr DWORD kLongestStopWaitMs = 30000;
constexpr int kExitFailure = 1;

ServiceRun* Run = nullptr;
SERVICE_STATUS_HANDLE StatusHandle = nullptr;
DWORD CheckPoint = 0;

void ReportStatus(DWORD state, int exitStatus, DWORD waitHintMs) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = exitStatus == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = static_cast<DWORD>(exitStatus);
    status.dwWaitHint = waitHintMs;
    bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status.dwCheckPoint = pending ? ++CheckPoint : 0;
    SetServiceStatus(StatusHandle, &status);
}

// Runs on the dispatcher's thread. STOP and SHUTDOWN come only once RUNNING is reported, the only state that
// accepts them, so the run has started.
DWORD WINAPI HandleControl(DWORD control, DWORD, LPVOID, LPVOID) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        LogEvent("stopping on the service manager's %s", control == SERVICE_CONTROL_STOP ? "stop" : "shutdown");
        ReportStatus(SERVICE_STOP_PENDING, 0, kStopWaitHintMs);
        Run->Stop();
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// The service manager passes the name the service runs under as the first argument.
void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
    StatusHandle = RegisterServiceCtrlHandlerExW(argc > 0 ? argv[0] : kServiceName, HandleControl, nullptr);
    if (StatusHandle == nullptr) {
        LogError("RegisterServiceCtrlHandlerExW failed: %lu", GetLastError());
        return;
    }
    ReportStatus(SERVICE_START_PENDING, 0, kStartWaitHintMs);
    int status = Run->Start();
    if (status == 0) {
        ReportStatus(SERVICE_RUNNING, 0, 0);
        Run->AnnounceReady();
        status = Run->WaitUntilStopped();
    }
    ReportStatus(SERVICE_STOPPED, status, 0);
}

// A closed service handle, whatever the path out.
class ServiceHandle {
public:
    explicit ServiceHandle(SC_HANDLE handle) : handle_(handle) {}
    ~ServiceHandle() {
        if (handle_ != nullptr) CloseServiceHandle(handle_);
    }
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    SC_HANDLE get() const { return handle_; }

private:
    SC_HANDLE handle_;
};

int Refused(const char* step) {
    fprintf(stderr, "agent-service: %s failed: error %lu\n", step, GetLastError());
    return kExitFailure;
}

// Asks the service to stop unless it has, and waits for it to report STOPPED.
bool StopAndWait(SC_HANDLE service) {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status)) return false;
    if (status.dwCurrentState == SERVICE_STOPPED) return true;
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status) && GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
        return false;
    }
    for (DWORD waited = 0; waited < kLongestStopWaitMs; waited += 100) {
        if (!QueryServiceStatus(service, &status)) return false;
        if (status.dwCurrentState == SERVICE_STOPPED) return true;
        Sleep(100);
    }
    SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
    return false;
}

}  // namespace

bool RunUnderServiceManager(ServiceRun* run, DWORD* error) {
    Run = run;
    SERVICE_TABLE_ENTRYW services[] = {{const_cast<LPWSTR>(kServiceName), ServiceMain}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(services)) return true;
    *error = GetLastError();
    return false;
}

int InstallService(const std::wstring& arguments) {
    wchar_t program[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
    if (length == 0 || length == MAX_PATH) return Refused("GetModuleFileNameW");
    std::wstring commandLine = L"\"" + std::wstring(program, length) + L"\"" + arguments;
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (manager.get() == nullptr) return Refused("OpenSCManagerW");
    ServiceHandle service(CreateServiceW(manager.get(), kServiceName, kDisplayName, SERVICE_QUERY_STATUS,
                                         SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                         commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (service.get() == nullptr) return Refused("CreateServiceW");
    printf("agent-service: installed the service %ls: %ls\n", kServiceName, commandLine.c_str());
    return 0;
}

int UninstallService() {
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (manager.get() == nullptr) return Refused("OpenSCManagerW");
    ServiceHandle service(OpenServiceW(manager.get(), kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (service.get() == nullptr && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
        fprintf(stderr, "agent-service: no service %ls is installed\n", kServiceName);
        return kExitFailure;
    }
    if (service.get() == nullptr) return Refused("OpenServiceW");
    if (!StopAndWait(service.get())) return Refused("stopping the service");
    if (!DeleteService(service.get())) return Refused("DeleteService");
    printf("agent-service: removed the service %ls\n", kServiceName);
    return 0;
}
