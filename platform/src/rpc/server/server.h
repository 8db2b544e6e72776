// What the RPC server's sources share: the listener that accepts connections on the endpoints and hands each
// request to a dispatch, and the server side's view of one request.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pal/host/rpcvalues.h"
#include "rpc/wire/framing.h"

namespace pal::rpc {

// The server side of one request, as the procedures see it.
struct ServerRequest {
    uint16_t opnum;
    TransferSyntax syntax;
    // Where the request was received: the dispatch may change it in place and answer from it, since it stays
    // until the reply has been sent.
    uint8_t* stub;
    size_t size;
    RpcCaller caller;  // peer credentials of the calling process
};

struct ServerReply {
    uint32_t faultStatus = 0;  // non-zero: answer with a fault PDU of this status
    // The marshalled bytes, and between them large arrays sent from where `values` hold them.
    OutgoingStub stub;
    std::vector<RpcValue> values;
    bool dropConnection = false;  // close the connection instead of answering
    bool didNotExecute = false;   // the fault came before the procedure ran: the peer may call again safely
};

using ServerDispatch = std::function<ServerReply(const ServerRequest&)>;

struct ListenerOptions {
    std::vector<std::string> endpoints;  // ncalrpc endpoint names, each a socket in the ncalrpc directory
    SyntaxId interfaceId{};
    bool knowInterface = true;  // false: every bind is answered as for an unknown interface
    bool acceptNdr20 = true;
    bool acceptNdr64 = true;
    // A request whose stub data would exceed it gets a fault (RPC_S_OUT_OF_MEMORY), unread; the connection ends.
    size_t maxRequestSize = 1 << 20;
    // Each connection holds a thread. A caller at its own limit makes room only by one of its own connections.
    // At the listener's limit, a caller below its fair share (the limit over the callers present) makes room by
    // one of a caller above it, and one at its share is refused. Connections that have not bound yet give way
    // before those idle between calls, the oldest first, once they have waited a second; when none has, the new
    // one is refused with a bind_nak (local limit exceeded). The caller is the peer's uid.
    size_t maxConnections = 512;
    size_t maxConnectionsPerCaller = 256;
    // A bound connection may wait this long between calls; a connection that has not bound, or is part way
    // through receiving a request or sending a response, this long. Then it is closed. 0: no limit.
    int64_t idleTimeoutMs = 120000;
    int64_t transferTimeoutMs = 10000;
    mode_t socketMode = 0600;
    gid_t socketGroup = static_cast<gid_t>(-1);  // chown to it before the chmod to socketMode; -1 leaves it
};

// Accepts connections on the endpoints, answers binds by the options, reassembles fragmented requests and
// hands each complete request to the dispatch on a worker thread; calls on different connections run in parallel.
class PAL_RPC_INTERNAL Listener {
public:
    static std::unique_ptr<Listener> Start(const ListenerOptions& options, ServerDispatch dispatch,
                                           std::string* error);
    virtual ~Listener() = default;
    virtual void Stop() = 0;
    // The folder of the endpoint sockets.
    virtual const std::string& SocketFolder() const = 0;
};

}  // namespace pal::rpc
