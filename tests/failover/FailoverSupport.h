// Services on the two endpoints and the module's service exports, for the failover tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "ModuleFixture.h"
#include "Win32Api.h"

enum class Endpoint { Current, Legacy };

// How a test runs a service: with --verbose, its log lines count the calls it received; the test reads the log
// only when it stops the service, so a service that takes many calls runs quietly.
enum class CallLog { Counted, Quiet };

// agent-service on one endpoint, in the test's ncalrpc directory; stopped with SIGTERM at destruction. `command`
// runs the service program (another user's copy of it, say); empty, the build's agent-service itself.
class EndpointService {
public:
    EndpointService(Endpoint endpoint, const std::vector<std::string>& options, const std::string& registry,
                    const std::vector<std::string>& command, CallLog log);
    ~EndpointService();
    bool Ready() const { return ready_; }
    // Stops the service and returns how many calls it received.
    int StopAndCountCalls();
    const std::string& Output() const { return process_->ErrorOutput(); }

private:
    std::unique_ptr<ChildProcess> process_;
    bool ready_ = false;
    bool stopped_ = false;
};

struct DeviceStatusCall {
    BOOLEAN result;
    BYTE reply;
    int deviceStatus;
};

struct AgentRequestCall {
    BOOLEAN result;
    int reply;
    std::vector<BYTE> buffer;
};

// A private ncalrpc directory and registry, a trace session, and the module loaded afresh for each test.
class ServiceExports : public ModuleFixture {
protected:
    ServiceExports() : ModuleFixture("agent-failover") {}
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<EndpointService> Start(Endpoint endpoint, const std::vector<std::string>& options = {},
                                           const std::vector<std::string>& command = {},
                                           CallLog log = CallLog::Counted);

    DeviceStatusCall DeviceStatus(int deviceCode, int deviceStatus = 0);
    BOOLEAN DeviceIdExist(const std::u16string& deviceId, BYTE* reply);
    AgentRequestCall AgentRequest(int requestCode, std::vector<BYTE> buffer);

    // Remote calls the module attempted since the journal began.
    static int Attempts(const std::vector<std::string>& journal);

    const std::string rpcDirectory_ = directory_ / "rpc";
    const std::string registry_ = directory_ / "devices";
    ScopedSetting rpcSetting_{"PAL_NCALRPC_DIR", rpcDirectory_};
};

// "[AgentRpcClientV3] AgentRpcClientV3::Initialize: status=0x%08x :46" and its legacy twin.
std::string BindingLine(Endpoint endpoint, unsigned status);
