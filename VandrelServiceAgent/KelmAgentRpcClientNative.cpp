// The service client: the guards that turn exceptions into statuses, the failover between the two endpoints,
// and the three service exports.
#include <stdlib.h>

#include "AgentExports.h"
#include "AgentRpcClient.h"
#include "CriticalSectionLock.h"
#include "TraceMessage.h"
#include "interface/AgentRpcInterface.h"

namespace {

// The status of a service call: 0, or the code of the exception that ended it, zero-extended.
using CallStatus = ULONGLONG;

constexpr LPCWSTR kSource = TRACE_SOURCE_NAME;

// Starts on the current endpoint; read and flipped only under EndpointLock.
bool UseV3Endpoint = true;

CriticalSectionLock EndpointLockInstance;

void DestroyEndpointLock() { DestroyCriticalSectionLock(&EndpointLockInstance); }

bool CreateEndpointLock() {
    CreateCriticalSectionLock(&EndpointLockInstance);
    atexit(DestroyEndpointLock);
    return true;
}

CriticalSectionLock& EndpointLock() {
    static const bool created = CreateEndpointLock();
    (void)created;
    return EndpointLockInstance;
}

CallStatus StatusOf(DWORD exceptionCode) { return static_cast<CallStatus>(exceptionCode); }

MIDL_STUBLESS_PROXY_INFO* ProxyInfo() { return const_cast<MIDL_STUBLESS_PROXY_INFO*>(&AgentRpcInterface_ProxyInfo); }

LONG ProcedureResult(const CLIENT_CALL_RETURN& returned) { return static_cast<LONG>(returned.Simple); }

// The inner guards' filter: it takes the exception code while the exception is being dispatched, where every
// Win32 implementation supplies it; a handler body would read it from wherever the unwinder left it.
int TakeExceptionCode(PEXCEPTION_POINTERS information, CallStatus* status) {
    *status = StatusOf(information->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

// Windows raises RPC_S_INVALID_BINDING for a call on a null handle, but not every runtime does: a binding that
// was never created fails here the same way, so that no runtime is handed a null handle.
bool BindingMissing(RPC_BINDING_HANDLE handle, CallStatus* status) {
    if (handle != nullptr) return false;
    *status = StatusOf(RPC_S_INVALID_BINDING);
    return true;
}

CallStatus CallGetNBDeviceStatus(RPC_BINDING_HANDLE* binding, int deviceCode, int* deviceStatus, BYTE* reply) {
    *reply = 0;
    CallStatus status = 0;
    RPC_BINDING_HANDLE handle = *binding;
    if (BindingMissing(handle, &status)) return status;
    RpcTryExcept {
        CLIENT_CALL_RETURN returned = NdrClientCall3(ProxyInfo(), AgentRpcOpnum_GetNBDeviceStatus, nullptr, handle, deviceCode, deviceStatus);
        *reply = ProcedureResult(returned) != 0 ? 1 : 0;
    }
    RpcExcept(TakeExceptionCode(GetExceptionInformation(), &status)) {}
    RpcEndExcept
    return status;
}

CallStatus CallDeviceIdExist(RPC_BINDING_HANDLE* binding, LPCWSTR deviceId, BYTE* reply) {
    *reply = 0;
    CallStatus status = 0;
    RPC_BINDING_HANDLE handle = *binding;
    if (BindingMissing(handle, &status)) return status;
    RpcTryExcept {
        CLIENT_CALL_RETURN returned = NdrClientCall3(ProxyInfo(), AgentRpcOpnum_DeviceIdExist, nullptr, handle, deviceId);
        *reply = ProcedureResult(returned) != 0 ? 1 : 0;
    }
    RpcExcept(TakeExceptionCode(GetExceptionInformation(), &status)) {}
    RpcEndExcept
    return status;
}

CallStatus CallAgentRequest(RPC_BINDING_HANDLE* binding, int requestCode, int bufferSize, BYTE* buffer, int* reply) {
    *reply = 0;
    CallStatus status = 0;
    RPC_BINDING_HANDLE handle = *binding;
    if (BindingMissing(handle, &status)) return status;
    RpcTryExcept {
        CLIENT_CALL_RETURN returned =
            NdrClientCall3(ProxyInfo(), AgentRpcOpnum_AgentRequest, nullptr, handle, requestCode, bufferSize, buffer);
        *reply = ProcedureResult(returned);
    }
    RpcExcept(TakeExceptionCode(GetExceptionInformation(), &status)) {}
    RpcEndExcept
    return status;
}

bool ReadUseV3Endpoint() {
    CriticalSectionLock& lock = EndpointLock();
    EnterCriticalSectionLock(&lock);
    bool useV3 = UseV3Endpoint;
    LeaveCriticalSectionLock(&lock);
    return useV3;
}

// Moves the selector away from the endpoint that failed, and only if it still names that endpoint: calls that
// fail on the same endpoint at the same time move it once, not back and forth.
void FlipEndpointFrom(bool failedOnV3) {
    CriticalSectionLock& lock = EndpointLock();
    EnterCriticalSectionLock(&lock);
    if (UseV3Endpoint == failedOnV3) UseV3Endpoint = !failedOnV3;
    LeaveCriticalSectionLock(&lock);
}

// Runs `attempt` on the selected endpoint; an unavailable server or an unknown interface flips the selector,
// and an unavailable server earns one retry on the endpoint then selected.
template <typename Attempt>
CallStatus Failover(Attempt attempt) {
    bool retryAllowed = true;
    for (;;) {
        bool useV3 = ReadUseV3Endpoint();
        RPC_BINDING_HANDLE& binding = useV3 ? AgentRpcClientV3::Initialize() : AgentRpcClient::Initialize();
        CallStatus status = attempt(&binding);
        if (status != RPC_S_SERVER_UNAVAILABLE && status != RPC_S_UNKNOWN_IF) return status;
        FlipEndpointFrom(useV3);
        if (status != RPC_S_SERVER_UNAVAILABLE || !retryAllowed) return status;
        retryAllowed = false;
    }
}

CallStatus FailoverGetNBDeviceStatus(int deviceCode, int* deviceStatus, BYTE* reply) {
    return Failover([&](RPC_BINDING_HANDLE* binding) {
        return CallGetNBDeviceStatus(binding, deviceCode, deviceStatus, reply);
    });
}

CallStatus FailoverDeviceIdExist(LPCWSTR deviceId, BYTE* reply) {
    return Failover([&](RPC_BINDING_HANDLE* binding) { return CallDeviceIdExist(binding, deviceId, reply); });
}

CallStatus FailoverAgentRequest(int requestCode, int bufferSize, BYTE* buffer, int* reply) {
    return Failover([&](RPC_BINDING_HANDLE* binding) {
        return CallAgentRequest(binding, requestCode, bufferSize, buffer, reply);
    });
}

// Traces an exception that escaped a whole service operation and hands its code to the outer guard.
int RecordExceptionFilter(PEXCEPTION_POINTERS information, CallStatus* status) {
    DWORD code = information->ExceptionRecord->ExceptionCode;
    auto address = static_cast<unsigned int>(reinterpret_cast<ULONG_PTR>(information->ExceptionRecord->ExceptionAddress));
    TraceMessage(TRACE_LEVEL_CRITICAL, kSource, 15, AGENT_TEXT("Exception Code=0x%08x, Address=0x%08x"),
                 static_cast<unsigned int>(code), address);
    *status = StatusOf(code);
    return EXCEPTION_EXECUTE_HANDLER;
}

class AgentRpcClientNative {
public:
    // Not trivial, so that the object takes its place in the teardown order like every process-wide object.
    ~AgentRpcClientNative() {}

    CallStatus GuardedGetNBDeviceStatus(int deviceCode, int* deviceStatus, BYTE* reply) {
        CallStatus status = 0;
        RpcTryExcept { status = FailoverGetNBDeviceStatus(deviceCode, deviceStatus, reply); }
        RpcExcept(RecordExceptionFilter(GetExceptionInformation(), &status)) {}
        RpcEndExcept
        return status;
    }

    CallStatus GuardedDeviceIdExist(LPCWSTR deviceId, BYTE* reply) {
        CallStatus status = 0;
        RpcTryExcept { status = FailoverDeviceIdExist(deviceId, reply); }
        RpcExcept(RecordExceptionFilter(GetExceptionInformation(), &status)) {}
        RpcEndExcept
        return status;
    }

    CallStatus GuardedAgentRequest(int requestCode, int bufferSize, BYTE* buffer, int* reply) {
        CallStatus status = 0;
        RpcTryExcept { status = FailoverAgentRequest(requestCode, bufferSize, buffer, reply); }
        RpcExcept(RecordExceptionFilter(GetExceptionInformation(), &status)) {}
        RpcEndExcept
        return status;
    }
};

AgentRpcClientNative& ServiceClient() {
    static AgentRpcClientNative client;
    return client;
}

}  // namespace

BOOLEAN RpcGetNBDeviceStatusFunc(void*, int deviceCode, int* deviceStatus, BYTE* reply) {
    return ServiceClient().GuardedGetNBDeviceStatus(deviceCode, deviceStatus, reply) == 0 ? 1 : 0;
}

BOOLEAN RpcDeviceIdExistFunc(void*, LPCWSTR deviceId, BYTE* reply) {
    return ServiceClient().GuardedDeviceIdExist(deviceId, reply) == 0 ? 1 : 0;
}

BOOLEAN RpcAgentRequestFunc(void*, int requestCode, int bufferSize, BYTE* buffer, int* reply) {
    return ServiceClient().GuardedAgentRequest(requestCode, bufferSize, buffer, reply) == 0 ? 1 : 0;
}
