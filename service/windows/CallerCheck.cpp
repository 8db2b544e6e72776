// The service's security callback, in a source of its own so that the test program can run it with the
// caller's authentication that it chooses.
#include "CallerCheck.h"

RPC_STATUS RPC_ENTRY AllowAuthenticatedCallers(RPC_IF_HANDLE, void* binding) {
    unsigned long level = 0;
    unsigned long service = 0;
    RPC_STATUS status = RpcBindingInqAuthClientW(static_cast<RPC_BINDING_HANDLE>(binding), nullptr, nullptr, &level,
                                                 &service, nullptr);
    if (status != RPC_S_OK || service != RPC_C_AUTHN_WINNT || level < RPC_C_AUTHN_LEVEL_PKT_PRIVACY) {
        return RPC_S_ACCESS_DENIED;
    }
    return RPC_S_OK;
}
