// The NDR engine: procedure descriptions read from the stub data's format data, and the marshalling of requests
// and responses by the NDR 2.0 and NDR64 rules, for the client call and the server alike.
#pragma once

#include <stdint.h>

#include <vector>

#include "pal/rpcndr.h"
#include "pal/rpcserver.h"
#include "rpc_internal.h"

namespace pal::ndr {

enum class ParamType { Long, WideString, ByteArray };

struct Param {
    ParamType type = ParamType::Long;
    bool in = false;
    bool out = false;
    bool isReturn = false;
    bool byValue = false;        // otherwise a reference pointer, never null
    uint32_t stackOffset = 0;    // the argument's slot
    uint32_t countOffset = 0;    // ByteArray: the slot of the long argument that gives its element count
};

struct Procedure {
    uint32_t stackSize = 0;
    uint32_t handleOffset = 0;  // the explicit primitive binding handle
    std::vector<Param> params;  // in the order of the format data, the return value last
};

// The per-syntax format data of the proxy information, or null when it has none for `syntax`.
const MIDL_SYNTAX_INFO* FindSyntaxInfo(const MIDL_STUBLESS_PROXY_INFO* info, rpc::TransferSyntax syntax);

// Reads procedure `opnum` from the format data of `syntax`. RPC_S_INTERNAL_ERROR for format data outside the
// constructs this engine interprets.
DWORD DescribeProcedure(const MIDL_STUBLESS_PROXY_INFO* info, rpc::TransferSyntax syntax, unsigned opnum,
                        Procedure* procedure);

// Client side. `frame` is the argument stack: 8-byte slots at the procedures' stack offsets, pointers and
// by-value longs as the caller passed them.
// RPC_X_NULL_REF_POINTER for a null reference, RPC_X_INVALID_BOUND for a negative element count.
DWORD MarshalRequest(const Procedure& procedure, rpc::TransferSyntax syntax, const uint64_t* frame,
                     std::vector<uint8_t>* request);
// Checks the whole response first, and writes the out values back only when it is sound: RPC_X_BAD_STUB_DATA
// for a short or overlong response or an array count other than the one sent.
DWORD UnmarshalResponse(const Procedure& procedure, rpc::TransferSyntax syntax, const uint64_t* frame,
                        const uint8_t* response, size_t size, int32_t* result);

// Server side. The in values in parameter order; RPC_X_BAD_STUB_DATA for a malformed request.
DWORD UnmarshalRequest(const Procedure& procedure, rpc::TransferSyntax syntax, const uint8_t* request, size_t size,
                       std::vector<RpcValue>* inValues);
// The out values (the reply's, or the in values when it gives none) and the result. RPC_S_CALL_FAILED when the
// reply's out values do not fit the out parameters.
DWORD MarshalResponse(const Procedure& procedure, rpc::TransferSyntax syntax, const std::vector<RpcValue>& inValues,
                      const RpcProcedureReply& reply, std::vector<uint8_t>* response);

}  // namespace pal::ndr
