// What the RPC runtime's parts share: transfer syntaxes, the client channel that carries one call's stub data
// over a bound connection, and the server side's view of one request.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pal/rpc.h"

namespace pal::rpc {

enum class TransferSyntax { Ndr20, Ndr64 };

// A presentation syntax on the wire: UUID and version.
struct SyntaxId {
    GUID uuid;
    uint16_t major;
    uint16_t minor;
};

// The layer builds with hidden visibility; the transport's entry points are exported for its tests.
#define PAL_RPC_INTERNAL __attribute__((visibility("default")))

extern const SyntaxId kNdr20Syntax PAL_RPC_INTERNAL;  // 8a885d04-1ceb-11c9-9fe8-08002b104860 v2.0
extern const SyntaxId kNdr64Syntax PAL_RPC_INTERNAL;  // 71710533-beba-4937-8319-b5dbef9ccc36 v1.0

// One call's use of a bound connection, taken from the binding's pool (or newly connected, bound and
// authenticated) by Open, and given back when the channel is destroyed after a complete exchange. A
// connection on which anything failed is closed, never pooled again.
class PAL_RPC_INTERNAL ClientChannel {
public:
    // Raises RPC_S_INVALID_BINDING for a null or freed binding, RPC_S_SERVER_UNAVAILABLE when nothing listens,
    // RPC_S_ACCESS_DENIED when the server is not the principal the binding requires, RPC_S_UNKNOWN_IF when
    // the server accepts neither offered syntax for the interface. `offered` lists the syntaxes to offer, in
    // order of preference.
    static std::unique_ptr<ClientChannel> Open(RPC_BINDING_HANDLE binding, const SyntaxId& interfaceId,
                                               const std::vector<TransferSyntax>& offered);
    virtual ~ClientChannel() = default;

    // The syntax the server accepted on this connection.
    virtual TransferSyntax Syntax() const = 0;

    // Sends one request and returns the response's stub data. A fault PDU raises its status; a broken or
    // malformed exchange raises RPC_S_CALL_FAILED (or RPC_S_PROTOCOL_ERROR for a malformed PDU).
    // The response stays valid until the channel is destroyed.
    virtual const std::vector<uint8_t>& Call(uint16_t opnum, const std::vector<uint8_t>& request) = 0;
};

// The server side of one request, as the procedures see it.
struct ServerRequest {
    uint16_t opnum;
    TransferSyntax syntax;
    const uint8_t* stub;
    size_t size;
    // Peer credentials of the calling process.
    pid_t pid;
    uid_t uid;
    gid_t gid;
};

struct ServerReply {
    uint32_t faultStatus = 0;  // non-zero: answer with a fault PDU of this status
    std::vector<uint8_t> stub;
    bool dropConnection = false;  // close the connection instead of answering
};

using ServerDispatch = std::function<ServerReply(const ServerRequest&)>;

}  // namespace pal::rpc

namespace pal::rpc {

struct ListenerOptions {
    std::vector<std::string> endpoints;  // ncalrpc endpoint names, each a socket in the ncalrpc directory
    SyntaxId interfaceId{};
    bool knowInterface = true;  // false: every bind is answered as for an unknown interface
    bool acceptNdr20 = true;
    bool acceptNdr64 = true;
    // A request whose stub data would exceed it gets a fault (RPC_S_OUT_OF_MEMORY), unread; the connection ends.
    size_t maxRequestSize = 1 << 20;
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
};

}  // namespace pal::rpc
