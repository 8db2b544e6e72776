// The server side of the RPC runtime over local endpoints, for the background service.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pal/host/rpcvalues.h"
#include "pal/rpcndr.h"

namespace pal {

// The in values are the call's own: a procedure may change them and answer with them (by leaving its out values
// empty), which spares a copy of a large array. Their byte arrays lie where the request was received and last
// until the call is answered; a procedure keeps nothing of them past its return but copies.
using RpcProcedure = std::function<RpcProcedureReply(uint16_t opnum, std::vector<RpcValue>& inValues,
                                                     const RpcCaller& caller)>;

struct RpcServerOptions {
    std::vector<std::string> endpoints;  // ncalrpc endpoint names
    uint32_t procedureCount = 0;         // operations 0 .. procedureCount-1 are served; others get a fault
    bool acceptNdr20 = true;
    bool acceptNdr64 = true;
    bool knowInterface = true;    // false: refuse the interface at bind time
    size_t maxRequestSize = 1 << 20;  // larger requests are refused with a fault, unread
    mode_t socketMode = 0600;     // who may call: the endpoint sockets' permissions
    gid_t socketGroup = static_cast<gid_t>(-1);  // the sockets' group, set before their mode; -1 leaves it
};

class __attribute__((visibility("default"))) RpcServer {
public:
    // Listens on every endpoint; null with a message on failure.
    static std::unique_ptr<RpcServer> Start(const MIDL_STUBLESS_PROXY_INFO* interfaceInfo,
                                            const RpcServerOptions& options, RpcProcedure procedure,
                                            std::string* error);
    virtual ~RpcServer() = default;
    // Stops listening, ends every connection and removes the endpoint sockets.
    virtual void Stop() = 0;
    // The folder of the endpoint sockets, where callers must look for them.
    virtual std::string SocketFolder() const = 0;
};

}  // namespace pal
