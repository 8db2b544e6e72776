// Services on the two endpoints and the module's service exports, for the failover tests.
#include "FailoverSupport.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "AgentExports.h"
#include "pal_testing.h"

namespace {

const char kRegistry[] =
    "device 1 7\n"
    "device 2 0\n"
    "id kelm-sensor-01\n";

char StatusHex(unsigned value, int shift) { return "0123456789abcdef"[(value >> shift) & 0xF]; }

}  // namespace

EndpointService::EndpointService(Endpoint endpoint, const std::vector<std::string>& options,
                                 const std::string& registry, const std::vector<std::string>& command, CallLog log) {
    std::vector<std::string> arguments = command.empty() ? std::vector<std::string>{AGENT_SERVICE_PATH} : command;
    arguments.insert(arguments.end(),
                     {"--registry", registry, "--endpoint", endpoint == Endpoint::Current ? "current" : "legacy"});
    if (log == CallLog::Counted) arguments.push_back("--verbose");
    arguments.insert(arguments.end(), options.begin(), options.end());
    process_ = std::make_unique<ChildProcess>(arguments);
    ready_ = process_->Started() && process_->WaitForError("listening on");
}

EndpointService::~EndpointService() { StopAndCountCalls(); }

int EndpointService::StopAndCountCalls() {
    if (!stopped_) {
        process_->Signal(SIGTERM);
        process_->Wait();
        stopped_ = true;
    }
    const std::string& output = process_->ErrorOutput();
    int calls = 0;
    for (size_t at = output.find(": call "); at != std::string::npos; at = output.find(": call ", at + 1)) {
        if (output.find(" from pid ", at) < output.find('\n', at)) ++calls;
    }
    return calls;
}

void ServiceExports::SetUp() {
    directory_.MakeDirectory("rpc");
    directory_.WriteFile("devices", kRegistry);
    // The services may run as another user, who must read the registry.
    chmod(directory_.Path().c_str(), 0755);
    chmod(registry_.c_str(), 0644);
    ModuleFixture::SetUp();
}

void ServiceExports::TearDown() {
    ModuleFixture::TearDown();
    pal::testing::ClearFaults();
}

std::unique_ptr<EndpointService> ServiceExports::Start(Endpoint endpoint, const std::vector<std::string>& options,
                                                       const std::vector<std::string>& command, CallLog log) {
    auto service = std::make_unique<EndpointService>(endpoint, options, registry_, command, log);
    EXPECT_TRUE(service->Ready()) << service->Output();
    return service;
}

DeviceStatusCall ServiceExports::DeviceStatus(int deviceCode, int deviceStatus) {
    DeviceStatusCall call{0, 0xEE, deviceStatus};
    Live before = LiveNow();
    call.result = module_->Get<decltype(RpcGetNBDeviceStatusFunc)>("RpcGetNBDeviceStatusFunc")(
        nullptr, deviceCode, &call.deviceStatus, &call.reply);
    ExpectReleasedSince(before, "RpcGetNBDeviceStatusFunc");
    return call;
}

BOOLEAN ServiceExports::DeviceIdExist(const std::u16string& deviceId, BYTE* reply) {
    Live before = LiveNow();
    BOOLEAN result =
        module_->Get<decltype(RpcDeviceIdExistFunc)>("RpcDeviceIdExistFunc")(nullptr, deviceId.c_str(), reply);
    ExpectReleasedSince(before, "RpcDeviceIdExistFunc");
    return result;
}

AgentRequestCall ServiceExports::AgentRequest(int requestCode, std::vector<BYTE> buffer) {
    AgentRequestCall call{0, 0x5555, std::move(buffer)};
    // An empty buffer is still a valid pointer: a null one is refused as a null reference.
    BYTE empty = 0;
    Live before = LiveNow();
    call.result = module_->Get<decltype(RpcAgentRequestFunc)>("RpcAgentRequestFunc")(
        nullptr, requestCode, static_cast<int>(call.buffer.size()), call.buffer.empty() ? &empty : call.buffer.data(),
        &call.reply);
    ExpectReleasedSince(before, "RpcAgentRequestFunc");
    return call;
}

int ServiceExports::Attempts(const std::vector<std::string>& journal) {
    int attempts = 0;
    for (const std::string& line : journal) attempts += line.rfind("NdrClientCall3", 0) == 0;
    return attempts;
}

std::string BindingLine(Endpoint endpoint, unsigned status) {
    std::string name = endpoint == Endpoint::Current ? "AgentRpcClientV3" : "AgentRpcClient";
    std::string hex;
    for (int shift = 28; shift >= 0; shift -= 4) hex += StatusHex(status, shift);
    return "[" + name + "] " + name + "::Initialize: status=0x" + hex + " :46";
}
