// Who may call the service: the interface's security callback.
#pragma once

#include <windows.h>
#include <rpc.h>

// Run by the runtime before a call is unmarshalled: RPC_S_OK for a caller that authenticated with WINNT at
// packet privacy, as the agent module does; RPC_S_ACCESS_DENIED for anyone else.
RPC_STATUS RPC_ENTRY AllowAuthenticatedCallers(RPC_IF_HANDLE interfaceHandle, void* binding);
