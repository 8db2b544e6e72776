// Stub data of the service's RPC interface (AgentRpcInterface.idl): the client's, for NdrClientCall3, and on
// Windows the server's, for the runtime's server stubs.
#pragma once

#include <stdlib.h>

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

#define AGENT_RPC_INTERFACE_ID {{0xecb990b6, 0x9e54, 0x4345, {0x92, 0xd2, 0x2d, 0x02, 0x4d, 0xda, 0x66, 0x6c}}, {1, 0}}
#define AGENT_NDR20_SYNTAX {{0x8a885d04, 0x1ceb, 0x11c9, {0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60}}, {2, 0}}
#define AGENT_NDR64_SYNTAX {{0x71710533, 0xbeba, 0x4937, {0x83, 0x19, 0xb5, 0xdb, 0xef, 0x9c, 0xcc, 0x36}}, {1, 0}}

// The format strings and NDR64 procedure records, one copy for both sides.
extern const unsigned char AgentRpcInterface_ProcFormatString[];
extern const unsigned short AgentRpcInterface_ProcFormatOffsets[AGENT_RPC_PROCEDURE_COUNT];
extern const unsigned char AgentRpcInterface_TypeFormatString[];
extern const FormatInfoRef AgentRpcInterface_Ndr64ProcedureTable[AGENT_RPC_PROCEDURE_COUNT];

// The stub descriptor of either side: the client's points to the client interface and the proxy information, the
// server's to the server interface and the server information; the rest is the same.
constexpr MIDL_STUB_DESC AgentRpcInterface_StubDescriptor(void* interfaceInformation, void* proxyServerInfo) {
    return {
        interfaceInformation,
        malloc,
        free,
        {nullptr},  // every procedure binds explicitly
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        AgentRpcInterface_TypeFormatString,
        1,        // bounds checking
        0x60001,  // NDR engine 6.1
        nullptr,
        0,
        nullptr,
        nullptr,
        nullptr,
        0x2000001,  // multiple transfer syntaxes
        nullptr,
        proxyServerInfo,
        {},  // no expression information
    };
}

#ifdef _WIN32
// The server side (AgentRpcInterface_s.cpp): the interface to register, and the procedures that a server
// defines for it, with the interface definition's names and types.
extern const RPC_SERVER_INTERFACE AgentRpcInterface_ServerInterface;

long RpcGetNBDeviceStatus(handle_t binding, long deviceCode, long* deviceStatus);
long RpcDeviceIdExist(handle_t binding, const wchar_t* deviceId);
long RpcAgentRequest(handle_t binding, long requestCode, long bufferSize, unsigned char* buffer);
#endif
