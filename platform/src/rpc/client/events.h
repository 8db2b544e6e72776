// The RPC runtime's own trace provider, "WinPal-Rpc": why a call failed, where the caller only sees a status.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>

namespace pal::rpc {

// {22c38148-f3c1-5013-e54d-7b31301e6710}, the GUID that TraceLogging tools derive from the name.
constexpr const char kRuntimeProviderName[] = "WinPal-Rpc";

// Nothing listens on the endpoint's socket, or the caller may not open it.
void TraceConnectFailed(const std::string& endpoint, const std::string& socketPath, uint32_t status, int error);
// The server's user, checked against the principal the binding names; `status` 0 when they match, else 5.
void TraceServerIdentity(const std::string& endpoint, uid_t server, uid_t principal, uint32_t status);
// The server refused the bind (bind_nak, or no presentation context accepted).
void TraceBindRefused(const std::string& endpoint, uint32_t status);
// The server answered a call with a fault: the RPC status raised, and the status the PDU carried, with a note
// when that is an NCA status without an RPC status, which the caller then sees as it is.
void TraceFaultReceived(const std::string& endpoint, uint16_t opnum, uint32_t status, uint32_t wireStatus);

}  // namespace pal::rpc
