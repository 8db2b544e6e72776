// The binding handle of the service's legacy endpoint.
#include "AgentRpcBinding.h"
#include "AgentRpcClient.h"
#include "TraceMessage.h"

namespace {

RPC_BINDING_HANDLE LegacyBinding = nullptr;

void ReleaseLegacyBinding() { ReleaseEndpointBinding(&LegacyBinding); }

bool CreateLegacyBinding() {
    CreateEndpointBinding(TRACE_SOURCE_NAME, AGENT_TEXT("AgentRpcClient::Initialize"),
                          AGENT_TEXT("KelmVandrelRpcEndpoint"), &LegacyBinding, ReleaseLegacyBinding);
    return true;
}

}  // namespace

RPC_BINDING_HANDLE& AgentRpcClient::Initialize() {
    // Created once, whatever the outcome; threads that need it meanwhile wait.
    static const bool created = CreateLegacyBinding();
    (void)created;
    return LegacyBinding;
}
