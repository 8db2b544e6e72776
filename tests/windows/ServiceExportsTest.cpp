// The three service exports against agent-service.exe: values, refused arguments, no server, failover both
// ways with a service stopped and started again, staying on the endpoint that answered, and the teardown of
// both bindings after a failover. Under Wine each test needs a process of its own (scripts/test-wine.sh runs
// them so): once a server on an endpoint has stopped, Wine's runtime keeps state of that association in the
// process, and a new server on the endpoint rejects the next binding's authenticated bind, with a status that
// is no reason to fail over.
#include <windows.h>
#define SECURITY_WIN32
#include <security.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "AgentModule.h"
#include "Interception.h"
#include "ServiceProcess.h"

namespace {

using Bytes = std::vector<BYTE>;
using Kind = RecordedCall::Kind;

// Device 1 tells the endpoints apart: 100 from the current endpoint's service, 200 from the legacy one's.
const char kCurrentRegistry[] = "device 1 100\n";
const char kLegacyRegistry[] = "device 1 200\n";
const char kValuesRegistry[] =
    "device 1 0\n"
    "device 2 1\n"
    "device 17 0x00000004\n"
    "device -5 -1\n"
    "id kelm-sensor-01\n"
    "id PCI\\VEN_1A2B&DEV_0002\n";

bool NtlmAvailable() {
    PSecPkgInfoW package = nullptr;
    if (QuerySecurityPackageInfoW(const_cast<wchar_t*>(L"NTLM"), &package) != SEC_E_OK) return false;
    FreeContextBuffer(package);
    return true;
}

// An exception raised and handled on the calling thread; false if the handler was not reached.
bool ExceptionIsHandled() {
    volatile bool handled = false;
    __try {
        RaiseException(0xE0000001, 0, 0, nullptr);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        handled = true;
    }
    return handled;
}

struct DeviceStatusCall {
    BOOLEAN result;
    BYTE reply;
    int deviceStatus;
};

struct RequestCall {
    BOOLEAN result;
    int reply;
    Bytes buffer;
};

class ServiceExports : public ::testing::Test {
protected:
    void SetUp() override {
        Drain();
        WriteRegistry(L"current.registry", kCurrentRegistry);
        WriteRegistry(L"legacy.registry", kLegacyRegistry);
        WriteRegistry(L"values.registry", kValuesRegistry);
        module_ = std::make_unique<AgentModule>();
        ASSERT_TRUE(module_->Loaded());
    }

    void TearDown() override {
        module_.reset();
        SetListeningLevel(-1);
        Drain();
    }

    static std::wstring RegistryPath(const wchar_t* name) { return Settings().scratch + L"\\" + name; }

    static void WriteRegistry(const wchar_t* name, const char* text) {
        std::ofstream out(Narrow(RegistryPath(name)), std::ios::binary | std::ios::trunc);
        out << text;
    }

    // A service on `endpoint` (current, legacy or both) over the registry file `registry`.
    static std::unique_ptr<ServiceProcess> StartService(const wchar_t* endpoint, const wchar_t* registry,
                                                        const std::wstring& more = L"") {
        std::string error;
        std::unique_ptr<ServiceProcess> service = ServiceProcess::Start(
            L"--endpoint " + std::wstring(endpoint) + L" --registry \"" + RegistryPath(registry) + L"\" " + more,
            &error);
        EXPECT_TRUE(service) << error;
        return service;
    }

    DeviceStatusCall DeviceStatus(int deviceCode, int deviceStatus = 0) {
        DeviceStatusCall call{0, 0x77, deviceStatus};
        call.result = module_->deviceStatus(nullptr, deviceCode, &call.deviceStatus, &call.reply);
        return call;
    }

    RequestCall Request(int requestCode, Bytes buffer) {
        RequestCall call{0, 0x7777, std::move(buffer)};
        call.result = module_->agentRequest(nullptr, requestCode, static_cast<int>(call.buffer.size()),
                                            call.buffer.data(), &call.reply);
        return call;
    }

    std::unique_ptr<AgentModule> module_;
};

TEST_F(ServiceExports, TheServicesValuesComeBack) {
    auto service = StartService(L"both", L"values.registry");
    ASSERT_TRUE(service);
    struct StatusCase {
        int deviceCode;
        int sent;
        BYTE reply;
        int deviceStatus;
    } statusCases[] = {{1, 55, 1, 0}, {17, 0, 1, 4}, {-5, 0, 1, -1}, {99, 55, 0, 55}};
    for (const StatusCase& c : statusCases) {
        DeviceStatusCall call = DeviceStatus(c.deviceCode, c.sent);
        EXPECT_EQ(call.result, 1) << c.deviceCode;
        EXPECT_EQ(call.reply, c.reply) << c.deviceCode;
        EXPECT_EQ(call.deviceStatus, c.deviceStatus) << c.deviceCode;
    }

    struct IdCase {
        const wchar_t* deviceId;
        BYTE reply;
    } idCases[] = {{L"kelm-sensor-01", 1}, {L"PCI\\VEN_1A2B&DEV_0002", 1}, {L"KELM-SENSOR-01", 0}, {L"", 0}};
    for (const IdCase& c : idCases) {
        BYTE reply = 0x77;
        EXPECT_EQ(module_->deviceIdExist(nullptr, c.deviceId, &reply), 1) << Narrow(c.deviceId);
        EXPECT_EQ(reply, c.reply) << Narrow(c.deviceId);
    }

    Bytes large(65536);
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<BYTE>(i);
    Bytes largeTransformed = large;
    for (BYTE& byte : largeTransformed) byte ^= 0x5A;
    struct RequestCase {
        const char* name;
        int requestCode;
        Bytes sent;
        int reply;
        Bytes returned;
    } requestCases[] = {
        {"echo", 1, {'a', 'b', 'c'}, 3, {'a', 'b', 'c'}},
        {"transform", 2, {0x00, 0xFF, 0x5A}, 3, {0x5A, 0xA5, 0x00}},
        {"device count", 3, {9, 9, 9, 9, 9, 9}, 4, {4, 0, 0, 0, 9, 9}},
        {"unknown code", 42, {1, 2}, -1, {1, 2}},
        {"64 KiB transformed", 2, large, 65536, largeTransformed},
    };
    for (const RequestCase& c : requestCases) {
        RequestCall call = Request(c.requestCode, c.sent);
        EXPECT_EQ(call.result, 1) << c.name;
        EXPECT_EQ(call.reply, c.reply) << c.name;
        EXPECT_EQ(call.buffer, c.returned) << c.name;
    }
    BYTE empty[1] = {0x33};
    int reply = 0x7777;
    EXPECT_EQ(module_->agentRequest(nullptr, 1, 0, empty, &reply), 1) << "an empty buffer";
    EXPECT_EQ(reply, 0);
    EXPECT_EQ(empty[0], 0x33);
}

TEST_F(ServiceExports, RefusedArgumentsNeverReachTheService) {
    auto service = StartService(L"both", L"values.registry");
    ASSERT_TRUE(service);
    BYTE byteReply = 0x77;
    EXPECT_EQ(module_->deviceStatus(nullptr, 1, nullptr, &byteReply), 0) << "null deviceStatus";
    EXPECT_EQ(byteReply, 0);
    byteReply = 0x77;
    EXPECT_EQ(module_->deviceIdExist(nullptr, nullptr, &byteReply), 0) << "null deviceId";
    EXPECT_EQ(byteReply, 0);
    int reply = 0x7777;
    EXPECT_EQ(module_->agentRequest(nullptr, 1, 4, nullptr, &reply), 0) << "null buffer";
    EXPECT_EQ(reply, 0);
    BYTE buffer[4] = {};
    reply = 0x7777;
    EXPECT_EQ(module_->agentRequest(nullptr, 1, -1, buffer, &reply), 0) << "bufferSize -1";
    EXPECT_EQ(reply, 0);
    EXPECT_EQ(DeviceStatus(2).result, 1) << "no flip: still on the current endpoint, which answers";
    EXPECT_EQ(service->StopAndCountCalls(), 1);
}

// ncalrpc does not hold a server to its interface's size bound, so the service checks its requests itself and
// refuses one over --max-request as the linux service does (RPC_S_OUT_OF_MEMORY), which moves no selector.
TEST_F(ServiceExports, RequestsOverTheServicesBoundAreRefusedWithoutAFlip) {
    auto service = StartService(L"current", L"values.registry", L"--max-request 1024");
    ASSERT_TRUE(service);
    // A request's stub data: the code, the size and the array's count, four bytes each, then the bytes.
    EXPECT_EQ(Request(1, Bytes(1012, 0x11)).result, 1) << "at the bound";
    RequestCall over = Request(1, Bytes(1013, 0x11));
    EXPECT_EQ(over.result, 0) << "one byte over";
    EXPECT_EQ(over.reply, 0);
    // An identifier's: its maximum count, offset and actual count, then its units and terminator.
    BYTE byteReply = 0x77;
    EXPECT_EQ(module_->deviceIdExist(nullptr, std::wstring(600, L'x').c_str(), &byteReply), 0);
    EXPECT_EQ(byteReply, 0);
    EXPECT_EQ(DeviceStatus(2).result, 1) << "no flip: still on the current endpoint, which answers";
    std::string log = service->Log();
    size_t refusals = 0;
    for (size_t at = log.find("over the bound"); at != std::string::npos; at = log.find("over the bound", at + 1)) {
        ++refusals;
    }
    EXPECT_EQ(refusals, 2u) << log;
}

TEST_F(ServiceExports, WithoutAServerEveryExportReturnsZero) {
    DeviceStatusCall status = DeviceStatus(1, 5);
    EXPECT_EQ(status.result, 0);
    EXPECT_EQ(status.reply, 0);
    BYTE byteReply = 0x77;
    EXPECT_EQ(module_->deviceIdExist(nullptr, L"kelm-sensor-01", &byteReply), 0);
    EXPECT_EQ(byteReply, 0);
    RequestCall request = Request(1, {1, 2, 3});
    EXPECT_EQ(request.result, 0);
    EXPECT_EQ(request.reply, 0);
}

TEST_F(ServiceExports, FailsOverBothWaysAndStaysOnTheEndpointThatAnswered) {
    auto current = StartService(L"current", L"current.registry");
    auto legacy = StartService(L"legacy", L"legacy.registry");
    ASSERT_TRUE(current && legacy);
    EXPECT_EQ(DeviceStatus(1).deviceStatus, 100) << "the first call goes to the current endpoint";

    current.reset();
    DeviceStatusCall call = DeviceStatus(1);
    EXPECT_EQ(call.result, 1);
    EXPECT_EQ(call.deviceStatus, 200) << "failed over to the legacy endpoint";
    current = StartService(L"current", L"current.registry");
    ASSERT_TRUE(current);
    EXPECT_EQ(DeviceStatus(1).deviceStatus, 200) << "stays on the legacy endpoint";
    EXPECT_EQ(Request(1, {7}).result, 1);

    legacy.reset();
    call = DeviceStatus(1);
    EXPECT_EQ(call.result, 1);
    EXPECT_EQ(call.deviceStatus, 100) << "failed back to the current endpoint";
    legacy = StartService(L"legacy", L"legacy.registry");
    ASSERT_TRUE(legacy);
    EXPECT_EQ(DeviceStatus(1).deviceStatus, 100) << "stays on the current endpoint";
    EXPECT_EQ(legacy->StopAndCountCalls(), 0);
    EXPECT_EQ(current->StopAndCountCalls(), 2);
}

TEST_F(ServiceExports, AnUnknownInterfaceFlipsWithoutARetry) {
    auto current = StartService(L"current", L"current.registry", L"--fault refuse-interface");
    auto legacy = StartService(L"legacy", L"legacy.registry");
    ASSERT_TRUE(current && legacy);
    EXPECT_EQ(DeviceStatus(1).result, 0);
    DeviceStatusCall call = DeviceStatus(1);
    EXPECT_EQ(call.result, 1);
    EXPECT_EQ(call.deviceStatus, 200) << "the next call goes to the legacy endpoint";
    EXPECT_EQ(legacy->StopAndCountCalls(), 1) << "the refused call was not retried there\n" << legacy->Log();
}

TEST_F(ServiceExports, AFaultOfTheServiceNeitherFlipsNorRetries) {
    auto current = StartService(L"current", L"current.registry", L"--fault fault-status=0x1234");
    auto legacy = StartService(L"legacy", L"legacy.registry");
    ASSERT_TRUE(current && legacy);
    EXPECT_EQ(DeviceStatus(1).result, 0);
    EXPECT_EQ(DeviceStatus(1).result, 0) << "still on the current endpoint";
    EXPECT_EQ(legacy->StopAndCountCalls(), 0);
    EXPECT_EQ(current->StopAndCountCalls(), 2) << current->Log();
}

TEST_F(ServiceExports, UnloadAfterAFailoverFreesTheLegacyBindingThenTheCurrentOne) {
    auto legacy = StartService(L"legacy", L"legacy.registry");
    ASSERT_TRUE(legacy);
    SetListeningLevel(1);
    EXPECT_EQ(DeviceStatus(1).deviceStatus, 200);
    module_->Unload();
    std::vector<RecordedCall> calls = Drain();

    void* currentBinding = nullptr;
    void* legacyBinding = nullptr;
    for (const RecordedCall& call : calls) {
        if (call.kind != Kind::BindingCreated) continue;
        bool isCurrent = call.stringBinding.find(L"KelmVandrelRpcEndpointV3") != std::wstring::npos;
        (isCurrent ? currentBinding : legacyBinding) = call.binding;
    }
    ASSERT_NE(currentBinding, nullptr);
    ASSERT_NE(legacyBinding, nullptr);
    // Positions of the steps of the unload, in the order they must come.
    auto position = [&](size_t from, auto matches) {
        for (size_t i = from; i < calls.size(); ++i) {
            if (matches(calls[i])) return i;
        }
        return calls.size();
    };
    size_t unloadLine = position(0, [](const RecordedCall& c) {
        return c.kind == Kind::EventWrite && c.event.Message().find(L"unloaded!") != std::wstring::npos;
    });
    size_t legacyFreed = position(unloadLine, [&](const RecordedCall& c) {
        return c.kind == Kind::BindingFreed && c.binding == legacyBinding;
    });
    size_t currentFreed = position(legacyFreed, [&](const RecordedCall& c) {
        return c.kind == Kind::BindingFreed && c.binding == currentBinding;
    });
    size_t endpointLockDeleted =
        position(currentFreed, [](const RecordedCall& c) { return c.kind == Kind::CriticalSectionDeleted; });
    size_t unregistered =
        position(endpointLockDeleted, [](const RecordedCall& c) { return c.kind == Kind::EventUnregister; });
    size_t traceLockDeleted = position(unregistered, [&](const RecordedCall& c) {
        return c.kind == Kind::CriticalSectionDeleted && c.criticalSection != calls[endpointLockDeleted].criticalSection;
    });
    EXPECT_LT(unloadLine, calls.size()) << "the unload line";
    EXPECT_LT(legacyFreed, calls.size()) << "the legacy binding freed after the unload line";
    EXPECT_LT(currentFreed, calls.size()) << "then the current binding";
    EXPECT_LT(endpointLockDeleted, calls.size()) << "then the endpoint lock";
    EXPECT_LT(unregistered, calls.size()) << "then the provider";
    EXPECT_LT(traceLockDeleted, calls.size()) << "then the trace lock";
}

// Run by the test command with Wine's NTLM helper out of reach: the bindings cannot be created, and a call whose
// binding was never created fails without reaching the runtime, which would otherwise leave the thread unable
// to handle a later exception.
TEST_F(ServiceExports, WithoutNtlmNoBindingIsCreatedAndCallsFail) {
    if (NtlmAvailable()) GTEST_SKIP() << "NTLM is available; the test command runs this without it";
    // No service either: it cannot register its authentication without the package.
    SetListeningLevel(4);
    Drain();
    EXPECT_EQ(DeviceStatus(2).result, 0);
    BYTE byteReply = 0x77;
    EXPECT_EQ(module_->deviceIdExist(nullptr, L"kelm-sensor-01", &byteReply), 0);
    EXPECT_EQ(byteReply, 0);
    EXPECT_EQ(Request(1, {1, 2}).result, 0);
    // 1747: RPC_S_UNKNOWN_AUTHN_SERVICE; a missing binding fails as 1702, which does not fail over, so only the
    // current endpoint's binding is ever tried.
    EXPECT_EQ(Messages(Drain()),
              std::vector<std::wstring>{L"[AgentRpcClientV3] AgentRpcClientV3::Initialize: status=0x000006d3 :46"});
    EXPECT_TRUE(ExceptionIsHandled());
}

}  // namespace
