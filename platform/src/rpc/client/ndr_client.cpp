// NdrClientCall3: the stubless client call, marshalling from the argument stack by the stub data's format data.
#include <stdarg.h>

#include <algorithm>

#include "internal.h"
#include "rpc/client/client.h"

namespace {

using pal::rpc::TransferSyntax;

// The syntaxes to offer, NDR 2.0 first: NDR64 as well when the interface says it has several and the proxy
// information carries NDR64 format data.
std::vector<TransferSyntax> OfferedSyntaxes(const MIDL_STUBLESS_PROXY_INFO* info,
                                            const RPC_CLIENT_INTERFACE* interface) {
    std::vector<TransferSyntax> offered;
    offered.reserve(2);
    if (pal::ndr::FindSyntaxInfo(info, TransferSyntax::Ndr20)) offered.push_back(TransferSyntax::Ndr20);
    if ((offered.empty() || (interface->Flags & RPCFLG_HAS_MULTI_SYNTAXES)) &&
        pal::ndr::FindSyntaxInfo(info, TransferSyntax::Ndr64)) {
        offered.push_back(TransferSyntax::Ndr64);
    }
    return offered;
}

// The most stub data a response to the call can carry: each out value with room for its count and alignment,
// and the bytes of each out array at the count the call sends.
size_t LargestResponse(const pal::ndr::Procedure& procedure, const std::vector<uint64_t>& frame) {
    constexpr size_t kPerValue = 16;
    size_t largest = 0;
    for (const pal::ndr::Param& param : procedure.params) {
        if (!param.out) continue;
        largest += kPerValue;
        if (param.type == pal::ndr::ParamType::ByteArray) {
            largest += static_cast<uint32_t>(frame[param.countOffset / 8]);
        }
    }
    return largest;
}

void RaiseIfFailed(DWORD status) {
    if (status != RPC_S_OK) RpcRaiseException(static_cast<RPC_STATUS>(status));
}

}  // namespace

CLIENT_CALL_RETURN RPC_VAR_ENTRY NdrClientCall3(MIDL_STUBLESS_PROXY_INFO* pProxyInfo, ULONG nProcNum,
                                                void* pReturnValue, ...) {
    uint32_t fault = 0;
    if (pal::CallGate("NdrClientCall3", &fault, "%p, %u", static_cast<void*>(pProxyInfo), nProcNum)) {
        RpcRaiseException(static_cast<RPC_STATUS>(fault));
    }
    if (!pProxyInfo || !pProxyInfo->pStubDesc || !pProxyInfo->pStubDesc->RpcInterfaceInformation) {
        RpcRaiseException(RPC_S_INTERNAL_ERROR);
    }
    const auto* interface = static_cast<const RPC_CLIENT_INTERFACE*>(pProxyInfo->pStubDesc->RpcInterfaceInformation);
    const std::vector<TransferSyntax> offered = OfferedSyntaxes(pProxyInfo, interface);
    if (offered.empty()) RpcRaiseException(RPC_S_UNSUPPORTED_TRANS_SYN);

    pal::ndr::Procedure procedure;
    RaiseIfFailed(pal::ndr::DescribeProcedure(pProxyInfo, offered.front(), nProcNum, &procedure));

    // The argument stack: the handle, then each argument in its own 8-byte slot, in slot order. By-value
    // longs arrive promoted to int, everything else as a pointer.
    std::vector<const pal::ndr::Param*> bySlot;
    bySlot.reserve(procedure.params.size());
    for (const pal::ndr::Param& param : procedure.params) {
        if (!param.isReturn) bySlot.push_back(&param);
    }
    std::sort(bySlot.begin(), bySlot.end(),
              [](const pal::ndr::Param* a, const pal::ndr::Param* b) { return a->stackOffset < b->stackOffset; });
    std::vector<uint64_t> frame(procedure.stackSize / 8, 0);
    va_list args;
    va_start(args, pReturnValue);
    const RPC_BINDING_HANDLE binding = va_arg(args, RPC_BINDING_HANDLE);
    for (const pal::ndr::Param* param : bySlot) {
        uint64_t& slot = frame[param->stackOffset / 8];
        if (param->type == pal::ndr::ParamType::Long && param->byValue) {
            slot = static_cast<uint32_t>(va_arg(args, int));
        } else {
            slot = reinterpret_cast<uintptr_t>(va_arg(args, void*));
        }
    }
    va_end(args);

    // Arguments the call cannot send are refused before anything goes to the server.
    std::vector<uint8_t> request;
    RaiseIfFailed(pal::ndr::MarshalRequest(procedure, offered.front(), frame.data(), &request));

    const GUID& uuid = interface->InterfaceId.SyntaxGUID;
    const pal::rpc::SyntaxId interfaceId{uuid, interface->InterfaceId.SyntaxVersion.MajorVersion,
                                         interface->InterfaceId.SyntaxVersion.MinorVersion};
    std::unique_ptr<pal::rpc::ClientChannel> channel = pal::rpc::ClientChannel::Open(binding, interfaceId, offered);
    const TransferSyntax syntax = channel->Syntax();
    if (syntax != offered.front()) {
        RaiseIfFailed(pal::ndr::DescribeProcedure(pProxyInfo, syntax, nProcNum, &procedure));
        if (procedure.stackSize / 8 != frame.size()) RpcRaiseException(RPC_S_INTERNAL_ERROR);
        RaiseIfFailed(pal::ndr::MarshalRequest(procedure, syntax, frame.data(), &request));
    }
    const std::vector<uint8_t>& response =
        channel->Call(static_cast<uint16_t>(nProcNum), request, LargestResponse(procedure, frame));
    int32_t result = 0;
    RaiseIfFailed(pal::ndr::UnmarshalResponse(procedure, syntax, frame.data(), response.data(), response.size(),
                                              &result));
    CLIENT_CALL_RETURN returned;
    returned.Simple = result;
    return returned;
}
