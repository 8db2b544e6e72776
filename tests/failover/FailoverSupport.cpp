// Services on the two endpoints and the module's service exports, for the failover tests.
#include "FailoverSupport.h"

#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "AgentExports.h"
#include "pal_testing.h"

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

const char kRegistry[] =
    "device 1 7\n"
    "device 2 0\n"
    "id kelm-sensor-01\n";

char StatusHex(unsigned value, int shift) { return "0123456789abcdef"[(value >> shift) & 0xF]; }

}  // namespace

EndpointService::EndpointService(Endpoint endpoint, const std::vector<std::string>& options,
                                 const std::string& registry, const std::vector<std::string>& runAs, CallLog log) {
    std::vector<std::string> arguments = runAs;
    arguments.insert(arguments.end(), {AGENT_SERVICE_PATH, "--registry", registry, "--endpoint",
                                       endpoint == Endpoint::Current ? "current" : "legacy"});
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
    char pattern[] = "/tmp/agent-failover-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    rpcDirectory_ = directory_ + "/rpc";
    ASSERT_EQ(mkdir(rpcDirectory_.c_str(), 0700), 0);
    setenv("PAL_NCALRPC_DIR", rpcDirectory_.c_str(), 1);
    registry_ = directory_ + "/devices";
    std::ofstream(registry_) << kRegistry;
    chmod(directory_.c_str(), 0755);
    chmod(registry_.c_str(), 0644);
    capture_ = std::make_unique<TraceCapture>(TRACE_LEVEL_INFORMATION);
    ASSERT_TRUE(capture_->Started()) << capture_->Error();
    module_ = std::make_unique<LoadedModule>();
    ASSERT_TRUE(module_->IsLoaded()) << module_->Error();
    capture_->Drain(100);
    testThread_ = std::this_thread::get_id();
    EXPECT_EQ(pal::testing::LiveHandles(), 0u) << "handles live after loading the module";
    EXPECT_EQ(pal::testing::LiveBlocks(), 0u) << "heap blocks live after loading the module";
}

void ServiceExports::TearDown() {
    module_.reset();
    EXPECT_EQ(pal::testing::LiveHandles(), 0u) << "handles left live after unloading the module";
    EXPECT_EQ(pal::testing::LiveBlocks(), 0u) << "heap blocks left live after unloading the module";
    capture_.reset();
    pal::testing::ClearFaults();
    nftw(directory_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::unique_ptr<EndpointService> ServiceExports::Start(Endpoint endpoint, const std::vector<std::string>& options,
                                                       const std::vector<std::string>& runAs, CallLog log) {
    auto service = std::make_unique<EndpointService>(endpoint, options, registry_, runAs, log);
    EXPECT_TRUE(service->Ready()) << service->Output();
    return service;
}

DeviceStatusCall ServiceExports::DeviceStatus(int deviceCode, int deviceStatus) {
    DeviceStatusCall call{0, 0xEE, deviceStatus};
    Live before = LiveBesideBindings();
    call.result = module_->Get<decltype(RpcGetNBDeviceStatusFunc)>("RpcGetNBDeviceStatusFunc")(
        nullptr, deviceCode, &call.deviceStatus, &call.reply);
    ExpectReleased(before, "RpcGetNBDeviceStatusFunc");
    return call;
}

BOOLEAN ServiceExports::DeviceIdExist(const std::u16string& deviceId, BYTE* reply) {
    Live before = LiveBesideBindings();
    BOOLEAN result =
        module_->Get<decltype(RpcDeviceIdExistFunc)>("RpcDeviceIdExistFunc")(nullptr, deviceId.c_str(), reply);
    ExpectReleased(before, "RpcDeviceIdExistFunc");
    return result;
}

AgentRequestCall ServiceExports::AgentRequest(int requestCode, std::vector<BYTE> buffer) {
    AgentRequestCall call{0, 0x5555, std::move(buffer)};
    // An empty buffer is still a valid pointer: a null one is refused as a null reference.
    BYTE empty = 0;
    Live before = LiveBesideBindings();
    call.result = module_->Get<decltype(RpcAgentRequestFunc)>("RpcAgentRequestFunc")(
        nullptr, requestCode, static_cast<int>(call.buffer.size()), call.buffer.empty() ? &empty : call.buffer.data(),
        &call.reply);
    ExpectReleased(before, "RpcAgentRequestFunc");
    return call;
}

ServiceExports::Live ServiceExports::LiveBesideBindings() {
    return {pal::testing::LiveHandles() - pal::testing::LiveBindings(), pal::testing::LiveBlocks()};
}

void ServiceExports::ExpectReleased(const Live& before, const char* after) const {
    if (std::this_thread::get_id() != testThread_) return;  // other threads' calls may be in flight
    EXPECT_LE(pal::testing::LiveBindings(), 2u) << "bindings live after " << after;
    Live now = LiveBesideBindings();
    EXPECT_EQ(now.handles, before.handles) << "handles left live by " << after;
    EXPECT_EQ(now.blocks, before.blocks) << "heap blocks left live by " << after;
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
