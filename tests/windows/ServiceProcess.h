// agent-service.exe as a child process of the test program, its log collected from its standard error.
#pragma once

#include <windows.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

class ServiceProcess {
public:
    // Starts the service with `arguments` (after the program name) and waits until it listens; null with the
    // reason in *error.
    static std::unique_ptr<ServiceProcess> Start(const std::wstring& arguments, std::string* error);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Ends the process at once, as a crash or a kill would; its endpoints go with it.
    void Stop();
    // Stops the service, then counts the calls it logged (it runs verbose): all of them, once its log has
    // been read to the end.
    int StopAndCountCalls();
    std::string Log();

private:
    ServiceProcess() = default;
    void ReadLog(HANDLE pipe);

    PROCESS_INFORMATION process_{};
    std::thread reader_;
    std::mutex logLock_;
    std::string log_;
    HANDLE listening_ = nullptr;  // set when "listening on" has been logged
};
