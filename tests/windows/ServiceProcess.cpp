// Starting and stopping agent-service.exe, with a thread that reads its log until the process ends.
#include "ServiceProcess.h"

#include "AgentModule.h"

namespace {

constexpr DWORD kStartTimeoutMs = 30000;

int CountOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

}  // namespace

std::unique_ptr<ServiceProcess> ServiceProcess::Start(const std::wstring& arguments, std::string* error) {
    std::unique_ptr<ServiceProcess> service(new ServiceProcess);
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
        *error = "CreatePipe failed: " + std::to_string(GetLastError());
        return nullptr;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    service->listening_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    std::wstring commandLine = L"\"" + Settings().service + L"\" --verbose " + arguments;
    BOOL started = CreateProcessW(Settings().service.c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr,
                                  nullptr, &startup, &service->process_);
    CloseHandle(writeEnd);
    if (!started) {
        *error = "cannot start " + Narrow(Settings().service) + ": " + std::to_string(GetLastError());
        CloseHandle(readEnd);
        return nullptr;
    }
    ServiceProcess* self = service.get();
    service->reader_ = std::thread([self, readEnd] { self->ReadLog(readEnd); });
    HANDLE waits[] = {service->listening_, service->process_.hProcess};
    DWORD woken = WaitForMultipleObjects(2, waits, FALSE, kStartTimeoutMs);
    if (woken != WAIT_OBJECT_0) {
        *error = (woken == WAIT_OBJECT_0 + 1 ? "the service ended before listening: " : "the service did not listen: ") +
                 service->Log();
        return nullptr;
    }
    return service;
}

ServiceProcess::~ServiceProcess() {
    Stop();
    if (reader_.joinable()) reader_.join();
    if (process_.hProcess != nullptr) CloseHandle(process_.hProcess);
    if (process_.hThread != nullptr) CloseHandle(process_.hThread);
    if (listening_ != nullptr) CloseHandle(listening_);
}

void ServiceProcess::Stop() {
    if (process_.hProcess == nullptr) return;
    if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(process_.hProcess, 1);
    WaitForSingleObject(process_.hProcess, INFINITE);
}

void ServiceProcess::ReadLog(HANDLE pipe) {
    char chunk[1024];
    DWORD count = 0;
    while (ReadFile(pipe, chunk, sizeof chunk, &count, nullptr) && count > 0) {
        std::lock_guard<std::mutex> lock(logLock_);
        log_.append(chunk, count);
        if (log_.find("listening on ") != std::string::npos) SetEvent(listening_);
    }
    CloseHandle(pipe);
}

int ServiceProcess::StopAndCountCalls() {
    Stop();
    if (reader_.joinable()) reader_.join();
    std::lock_guard<std::mutex> lock(logLock_);
    return CountOf(log_, " from pid ");
}

std::string ServiceProcess::Log() {
    std::lock_guard<std::mutex> lock(logLock_);
    return log_;
}
