// The server's side of the NDR engine: requests unmarshalled into the values a procedure of the host API gets,
// and its reply marshalled into the response.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "pal/host/rpcvalues.h"
#include "rpc/wire/ndr.h"

namespace pal::rpc::ndr {

// The in values in parameter order; RPC_X_BAD_STUB_DATA for a malformed request. Byte arrays are
// left in `request`, their values viewing them there.
DWORD UnmarshalRequest(const Procedure& procedure, rpc::TransferSyntax syntax, uint8_t* request, size_t size,
                       std::vector<RpcValue>* inValues);
// The out values (the reply's, or the in values when it gives none) and the result. RPC_S_CALL_FAILED when the
// reply's out values do not fit the out parameters.
DWORD MarshalResponse(const Procedure& procedure, rpc::TransferSyntax syntax, const std::vector<RpcValue>& inValues,
                      const RpcProcedureReply& reply, std::vector<uint8_t>* response);
// The same with byte arrays of kBorrowedArraySize bytes or more left where the values hold them, so the values
// must outlive the response's sending.
DWORD MarshalResponse(const Procedure& procedure, rpc::TransferSyntax syntax, const std::vector<RpcValue>& inValues,
                      const RpcProcedureReply& reply, rpc::OutgoingStub* response);

}  // namespace pal::rpc::ndr
