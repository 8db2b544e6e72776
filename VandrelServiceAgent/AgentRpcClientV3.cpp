// The binding handle of the service's current endpoint.
#include "AgentRpcBinding.h"
#include "AgentRpcClient.h"
#include "TraceMessage.h"

namespace {

RPC_BINDING_HANDLE CurrentBinding = nullptr;

void ReleaseCurrentBinding() { ReleaseEndpointBinding(&CurrentBinding); }

bool CreateCurrentBinding() {
    CreateEndpointBinding(TRACE_SOURCE_NAME, AGENT_TEXT("AgentRpcClientV3::Initialize"),
                          AGENT_TEXT("KelmVandrelRpcEndpointV3"), &CurrentBinding, ReleaseCurrentBinding);
    return true;
}

}  // namespace

RPC_BINDING_HANDLE& AgentRpcClientV3::Initialize() {
    // Created once, whatever the outcome; threads that need it meanwhile wait.
    static const bool created = CreateCurrentBinding();
    (void)created;
    return CurrentBinding;
}
