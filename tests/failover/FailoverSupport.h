// Services on the two endpoints and the module's service exports, for the failover tests.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "ModuleHost.h"
#include "TraceCapture.h"
#include "Win32Api.h"

enum class Endpoint { Current, Legacy };

// How a test runs a service: with --verbose, its log lines count the calls it received; the test reads the log
// only when it stops the service, so a service that takes many calls runs quietly.
enum class CallLog { Counted, Quiet };

// agent-service on one endpoint, in the test's ncalrpc directory; stopped with SIGTERM at destruction.
class EndpointService {
public:
    EndpointService(Endpoint endpoint, const std::vector<std::string>& options, const std::string& registry,
                    const std::vector<std::string>& runAs, CallLog log);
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

// A private ncalrpc directory and registry, a trace session, and the module loaded afresh for each test. Every
// export called on the test's own thread must have released each handle and heap block it obtained by the time it
// returns, but for the module's bindings (the current endpoint's and the legacy one's), which it keeps until it is
// unloaded.
class ServiceExports : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<EndpointService> Start(Endpoint endpoint, const std::vector<std::string>& options = {},
                                           const std::vector<std::string>& runAs = {},
                                           CallLog log = CallLog::Counted);

    DeviceStatusCall DeviceStatus(int deviceCode, int deviceStatus = 0);
    BOOLEAN DeviceIdExist(const std::u16string& deviceId, BYTE* reply);
    AgentRequestCall AgentRequest(int requestCode, std::vector<BYTE> buffer);
    // What the platform layer has handed out and not had back, bindings aside.
    struct Live {
        size_t handles;
        size_t blocks;
    };
    static Live LiveBesideBindings();
    // Nothing but bindings obtained since `before` is still live, and the module holds at most its two.
    void ExpectReleased(const Live& before, const char* after) const;

    // Remote calls the module attempted since the journal began.
    static int Attempts(const std::vector<std::string>& journal);
    std::vector<std::string> Traced() { return Messages(capture_->Drain(150)); }

    std::string directory_;
    std::string rpcDirectory_;
    std::string registry_;
    std::unique_ptr<TraceCapture> capture_;
    std::unique_ptr<LoadedModule> module_;
    std::thread::id testThread_;
};

// "[AgentRpcClientV3] AgentRpcClientV3::Initialize: status=0x%08x :46" and its legacy twin.
std::string BindingLine(Endpoint endpoint, unsigned status);
