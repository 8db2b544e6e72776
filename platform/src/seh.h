// The structured exceptions the layer raises itself, beside those the module raises through RpcRaiseException.
#pragma once

#include "pal/rpc.h"

namespace pal::rpc {

// Throws the platform's structured exception with `status` as its code.
[[noreturn]] void RaiseStatus(RPC_STATUS status);

}  // namespace pal::rpc
