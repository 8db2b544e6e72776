// Server stub data of the service's RPC interface, kept by hand beside the client's and sharing its format
// strings and NDR64 procedure records: the runtime's interpreters unmarshal each call from them (NdrServerCall2
// for NDR 2.0, NdrServerCallAll for NDR64) and call the server's procedures.
#include "AgentRpcInterface.h"


namespace {

extern const MIDL_SERVER_INFO kServerInfo;

// In opnum order.
const SERVER_ROUTINE kServerRoutines[AGENT_RPC_PROCEDURE_COUNT] = {
    reinterpret_cast<SERVER_ROUTINE>(RpcGetNBDeviceStatus),
    reinterpret_cast<SERVER_ROUTINE>(RpcDeviceIdExist),
    reinterpret_cast<SERVER_ROUTINE>(RpcAgentRequest),
};

RPC_DISPATCH_FUNCTION kNdr20Dispatch[AGENT_RPC_PROCEDURE_COUNT + 1] = {NdrServerCall2, NdrServerCall2, NdrServerCall2,
                                                                       nullptr};
RPC_DISPATCH_TABLE kNdr20DispatchTable = {AGENT_RPC_PROCEDURE_COUNT, kNdr20Dispatch, 0};

RPC_DISPATCH_FUNCTION kNdr64Dispatch[AGENT_RPC_PROCEDURE_COUNT + 1] = {NdrServerCallAll, NdrServerCallAll,
                                                                       NdrServerCallAll, nullptr};
RPC_DISPATCH_TABLE kNdr64DispatchTable = {AGENT_RPC_PROCEDURE_COUNT, kNdr64Dispatch, 0};

RPC_SYNTAX_IDENTIFIER kPrimaryTransferSyntax = AGENT_NDR20_SYNTAX;

MIDL_SYNTAX_INFO kServerSyntaxInfo[] = {
    {AGENT_NDR20_SYNTAX, &kNdr20DispatchTable, AgentRpcInterface_ProcFormatString, AgentRpcInterface_ProcFormatOffsets,
     AgentRpcInterface_TypeFormatString, nullptr, {}, {}},
    {AGENT_NDR64_SYNTAX, &kNdr64DispatchTable, nullptr,
     reinterpret_cast<const unsigned short*>(AgentRpcInterface_Ndr64ProcedureTable), nullptr, nullptr, {}, {}},
};

const MIDL_STUB_DESC kServerStubDesc =
    AgentRpcInterface_StubDescriptor(const_cast<RPC_SERVER_INTERFACE*>(&AgentRpcInterface_ServerInterface),
                                     const_cast<MIDL_SERVER_INFO*>(&kServerInfo));

const MIDL_SERVER_INFO kServerInfo = {
    &kServerStubDesc,
    kServerRoutines,
    AgentRpcInterface_ProcFormatString,
    AgentRpcInterface_ProcFormatOffsets,
    nullptr,  // no thunks: the interpreters call the routines directly
    &kPrimaryTransferSyntax,
    2,
    kServerSyntaxInfo,
};

}  // namespace

const RPC_SERVER_INTERFACE AgentRpcInterface_ServerInterface = {
    sizeof(RPC_SERVER_INTERFACE),
    AGENT_RPC_INTERFACE_ID,
    AGENT_NDR20_SYNTAX,
    &kNdr20DispatchTable,
    0,  // no endpoints: the service names its own
    nullptr,
    nullptr,  // the procedures come from the server information, not a manager vector
    const_cast<MIDL_SERVER_INFO*>(&kServerInfo),
    RPCFLG_HAS_MULTI_SYNTAXES,
};
