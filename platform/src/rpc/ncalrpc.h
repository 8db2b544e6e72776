// Where ncalrpc endpoints live: the directory of their sockets, and the socket path of an endpoint name. Policy
// of the local transport that the client and the listener both follow, not part of the wire.
#pragma once

#include <string>

#include "pal/rpc.h"

namespace pal::rpc {

// The ncalrpc directory: setting PAL_NCALRPC_DIR, read at each call; else /run/agent-rpc where usable (a
// listener running as root creates it, mode 0755); else a per-user directory of mode 0700 under
// XDG_RUNTIME_DIR or /tmp. A listener creates a missing directory (mode 0700); a client creates nothing and
// refuses a per-user directory that is not private to it, since whoever owns it could stand in for the service.
// Empty, with a message in `error`, when no usable directory exists.
std::string NcalrpcDirectory(bool forListening, std::string* error);

// Refuses, with RPC_S_INVALID_ENDPOINT_FORMAT, an endpoint name that is empty, ".", "..", holds '/' or NUL, is
// not UTF-8 from valid UTF-16, or would not fit a socket address inside `directory`.
RPC_STATUS EndpointSocketPath(const std::string& directory, const std::string& endpoint, std::string* path);

}  // namespace pal::rpc
