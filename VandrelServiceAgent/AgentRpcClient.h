// The two endpoint bindings: the current endpoint and the legacy one.
#pragma once

#include "Win32Api.h"

class AgentRpcClientV3 {
public:
    // The current endpoint's binding handle, created on the first call.
    static RPC_BINDING_HANDLE& Initialize();
};

class AgentRpcClient {
public:
    // The legacy endpoint's binding handle, created on the first call.
    static RPC_BINDING_HANDLE& Initialize();
};
