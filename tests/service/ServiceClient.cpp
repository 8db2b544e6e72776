// The client calls of the service tests, made the way the module makes them.
#include "ServiceClient.h"

#include "AgentRpcInterface.h"
#include "pal/rpcndr.h"

namespace {
// The call takes the stub data by a mutable pointer, as on Windows; it never writes through it.
MIDL_STUBLESS_PROXY_INFO* ProxyInfo() { return const_cast<MIDL_STUBLESS_PROXY_INFO*>(&AgentRpcInterface_ProxyInfo); }
}  // namespace

CallOutcome ServiceBinding::GetNBDeviceStatus(int32_t deviceCode, int32_t* deviceStatus) {
    CallOutcome outcome;
    RpcTryExcept {
        CLIENT_CALL_RETURN returned = NdrClientCall3(ProxyInfo(), 0, nullptr, binding_.handle(), deviceCode, deviceStatus);
        outcome.result = static_cast<int32_t>(returned.Simple);
        outcome.status = RPC_S_OK;
    }
    RpcExcept(EXCEPTION_EXECUTE_HANDLER) { outcome.status = static_cast<RPC_STATUS>(RpcExceptionCode()); }
    RpcEndExcept return outcome;
}

CallOutcome ServiceBinding::DeviceIdExist(const std::u16string& deviceId) {
    CallOutcome outcome;
    std::u16string copy = deviceId;
    RpcTryExcept {
        CLIENT_CALL_RETURN returned =
            NdrClientCall3(ProxyInfo(), 1, nullptr, binding_.handle(), static_cast<const WCHAR*>(copy.c_str()));
        outcome.result = static_cast<int32_t>(returned.Simple);
        outcome.status = RPC_S_OK;
    }
    RpcExcept(EXCEPTION_EXECUTE_HANDLER) { outcome.status = static_cast<RPC_STATUS>(RpcExceptionCode()); }
    RpcEndExcept return outcome;
}

CallOutcome ServiceBinding::AgentRequest(int32_t requestCode, int32_t bufferSize, uint8_t* buffer) {
    CallOutcome outcome;
    RpcTryExcept {
        CLIENT_CALL_RETURN returned =
            NdrClientCall3(ProxyInfo(), 2, nullptr, binding_.handle(), requestCode, bufferSize, buffer);
        outcome.result = static_cast<int32_t>(returned.Simple);
        outcome.status = RPC_S_OK;
    }
    RpcExcept(EXCEPTION_EXECUTE_HANDLER) { outcome.status = static_cast<RPC_STATUS>(RpcExceptionCode()); }
    RpcEndExcept return outcome;
}
