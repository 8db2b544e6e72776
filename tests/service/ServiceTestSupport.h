// The real agent-service for tests: a private ncalrpc directory and registry per service.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ScratchDirectory.h"
#include "ServiceClient.h"

constexpr const char* kCurrentEndpoint = "KelmVandrelRpcEndpointV3";
constexpr const char* kLegacyEndpoint = "KelmVandrelRpcEndpoint";

// Three devices, and identifiers in ASCII, with accents and outside the basic plane.
extern const char kTestRegistry[];

// A private directory: the ncalrpc directory of one service (rpc/) and its registry file; removed at the end.
class ServiceDirectory : public ScratchDirectory {
public:
    ServiceDirectory() : ScratchDirectory("agent-service-test") { MakeDirectory("rpc"); }
    std::string RpcDirectory() const { return *this / "rpc"; }
};

// agent-service started on a registry, with PAL_NCALRPC_DIR set for it and for this process's clients.
class RunningService {
public:
    explicit RunningService(const std::vector<std::string>& options, const std::string& registry = kTestRegistry);
    // Stops the service with SIGTERM if it still runs.
    ~RunningService();

    // Waits for the readiness line; false (with the service's output in the failure) when it does not come.
    bool WaitReady();
    pid_t Pid() const { return pid_; }
    ChildProcess& Process() { return *process_; }
    const ServiceDirectory& Directory() const { return directory_; }
    std::string SocketPath(const std::string& endpoint) const { return directory_.RpcDirectory() + "/" + endpoint; }

private:
    ServiceDirectory directory_;
    std::unique_ptr<ChildProcess> process_;
    pid_t pid_ = 0;
};

// A memory figure of a process in KiB from /proc/PID/status ("VmRSS", "VmHWM" for the peak); -1 when unreadable.
long ProcessMemoryKiB(pid_t pid, const std::string& field);
