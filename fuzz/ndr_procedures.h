// The service interface's procedures as both NDR harnesses pick them: the input's first byte chooses the
// procedure and the transfer syntax.
#pragma once

#include <stdint.h>

#include "AgentRpcInterface.h"
#include "rpc/wire/ndr_server.h"

inline bool PickProcedure(const uint8_t** data, size_t* size, pal::rpc::ndr::Procedure* procedure,
                          pal::rpc::TransferSyntax* syntax) {
    if (*size == 0) return false;
    const uint8_t choice = **data;
    ++*data;
    --*size;
    *syntax = choice & 0x80 ? pal::rpc::TransferSyntax::Ndr64 : pal::rpc::TransferSyntax::Ndr20;
    return pal::rpc::ndr::DescribeProcedure(&AgentRpcInterface_ProxyInfo, *syntax, (choice & 0x7F) % AGENT_RPC_PROCEDURE_COUNT,
                                       procedure) == RPC_S_OK;
}
