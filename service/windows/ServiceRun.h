// One run of agent-service.exe, the same in a console and under the service control manager: the registry,
// the procedures and the RPC server over them, from start to stop.
#pragma once

#include <stddef.h>

#include <memory>
#include <string>

#include "AgentProcedures.h"
#include "DeviceRegistry.h"

struct ServiceSettings {
    std::string registry;
    bool currentEndpoint = true;
    bool legacyEndpoint = true;
    size_t maxRequest = 0;
    FaultModes faults;
    bool verbose = false;
};

class ServiceRun {
public:
    explicit ServiceRun(const ServiceSettings& settings) : settings_(settings) {}
    ServiceRun(const ServiceRun&) = delete;
    ServiceRun& operator=(const ServiceRun&) = delete;

    // Loads the registry, registers the endpoints, the authentication and the interface, and starts listening:
    // 0 when calls are served, else the exit status, after logging why.
    int Start();
    // Logs "listening on ...", the line that says the service is ready: once whoever stops it can take a stop.
    void AnnounceReady() const;
    // Returns once Stop has ended listening and the calls in progress have finished: the exit status.
    int WaitUntilStopped();
    // From any thread, once Start has returned 0: cuts slow calls' waits short and stops listening.
    void Stop();

private:
    const ServiceSettings settings_;
    DeviceRegistry registry_;
    std::unique_ptr<AgentProcedures> procedures_;
    bool interfaceRegistered_ = false;
    std::string endpointNames_;
};
