// Client stub data of the service's RPC interface (AgentRpcInterface.idl), for NdrClientCall3.
#pragma once

#include "../Win32Api.h"

// Operation numbers, the procedures' identity on the wire.
enum AgentRpcOpnum : ULONG {
    AgentRpcOpnum_GetNBDeviceStatus = 0,
    AgentRpcOpnum_DeviceIdExist = 1,
    AgentRpcOpnum_AgentRequest = 2,
};
#define AGENT_RPC_PROCEDURE_COUNT 3u

extern const RPC_CLIENT_INTERFACE AgentRpcInterface_ClientInterface;
extern const MIDL_STUB_DESC AgentRpcInterface_StubDesc;
extern const MIDL_STUBLESS_PROXY_INFO AgentRpcInterface_ProxyInfo;
