// The one-time creation of an endpoint's binding handle, shared by the current and the legacy endpoint.
#include "AgentRpcBinding.h"

#include <stdlib.h>

#include "ProcessTermination.h"
#include "TraceMessage.h"

#ifndef AGENT_SERVER_PRINCIPAL
#error "AGENT_SERVER_PRINCIPAL must name the principal the service runs as"
#endif

namespace {

constexpr WCHAR kProtocolSequence[] = AGENT_TEXT("ncalrpc");
constexpr WCHAR kServerPrincipal[] = AGENT_TEXT("") AGENT_SERVER_PRINCIPAL;

RPC_STATUS SetMutualAuthentication(RPC_BINDING_HANDLE handle) {
    RPC_SECURITY_QOS qos{};
    qos.Version = RPC_C_SECURITY_QOS_VERSION;
    qos.Capabilities = RPC_C_QOS_CAPABILITIES_MUTUAL_AUTH;
    qos.IdentityTracking = RPC_C_QOS_IDENTITY_STATIC;
    qos.ImpersonationType = RPC_C_IMP_LEVEL_IDENTIFY;
    return RpcBindingSetAuthInfoExW(handle, reinterpret_cast<RPC_WSTR>(const_cast<WCHAR*>(kServerPrincipal)),
                                    RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_AUTHN_WINNT, nullptr, RPC_C_AUTHZ_NONE,
                                    &qos);
}

}  // namespace

void CreateEndpointBinding(LPCWSTR traceSource, LPCWSTR operationName, LPCWSTR endpoint, RPC_BINDING_HANDLE* handle,
                           void (*releaseAtUnload)(void)) {
    *handle = nullptr;
    RPC_WSTR stringBinding = nullptr;
    RPC_STATUS status = RpcStringBindingComposeW(nullptr, reinterpret_cast<RPC_WSTR>(const_cast<WCHAR*>(kProtocolSequence)),
                                                 nullptr, reinterpret_cast<RPC_WSTR>(const_cast<WCHAR*>(endpoint)),
                                                 nullptr, &stringBinding);
    if (status == RPC_S_OK) status = RpcBindingFromStringBindingW(stringBinding, handle);
    if (status == RPC_S_OK) {
        status = SetMutualAuthentication(*handle);
        if (status != RPC_S_OK) ReleaseEndpointBinding(handle);
    }
    if (stringBinding != nullptr) {
        RPC_STATUS freed = RpcStringFreeW(&stringBinding);
        if (freed != RPC_S_OK) {
            TraceMessage(TRACE_LEVEL_INFORMATION, traceSource, 43, AGENT_TEXT("%s: RpcStringFreeW failed=0x%08x"),
                         operationName, static_cast<unsigned int>(freed));
        }
    }
    TraceMessage(TRACE_LEVEL_INFORMATION, traceSource, 46, AGENT_TEXT("%s: status=0x%08x"), operationName,
                 static_cast<unsigned int>(status));
    atexit(releaseAtUnload);
}

void ReleaseEndpointBinding(RPC_BINDING_HANDLE* handle) {
    // A process that ends takes its bindings with it; the RPC runtime's locks may be held by a thread that the
    // exit ended inside a call.
    if (*handle != nullptr && !ProcessIsTerminating()) RpcBindingFree(handle);
    *handle = nullptr;
}
