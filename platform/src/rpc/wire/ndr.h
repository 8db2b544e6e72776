// The NDR engine: procedure descriptions read from the stub data's format strings (NDR 2.0) or procedure
// records (NDR64), and the client's side of marshalling by them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "pal/rpcndr.h"
#include "rpc/wire/framing.h"
#include "rpc/wire/syntax.h"

namespace pal::rpc::ndr {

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
// The arguments a request cannot carry, in parameter order: RPC_X_NULL_REF_POINTER for a null reference,
// RPC_X_INVALID_BOUND for a negative element count. Lets a call refuse them before it opens a connection.
DWORD CheckRequest(const Procedure& procedure, const uint64_t* frame);
// Refuses what CheckRequest refuses, else writes the request's stub data; byte arrays of kBorrowedArraySize
// bytes or more stay where the caller holds them, so they must not change until the request is sent.
constexpr size_t kBorrowedArraySize = 4096;
DWORD MarshalRequest(const Procedure& procedure, rpc::TransferSyntax syntax, const uint64_t* frame,
                     rpc::OutgoingStub* request);
// Checks the whole response first, and writes the out values back only when it is sound: RPC_X_BAD_STUB_DATA
// for a short or overlong response or an array count other than the one sent.
DWORD UnmarshalResponse(const Procedure& procedure, rpc::TransferSyntax syntax, const uint64_t* frame,
                        const uint8_t* response, size_t size, int32_t* result);

}  // namespace pal::rpc::ndr
