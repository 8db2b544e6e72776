// The one place where failures of the system beneath become the codes callers see: one table per domain the
// codes belong to, so each call site names the domain it reports in. A rule that holds for one operation only
// (a lock conflict is a sharing violation when a file is opened) stays with that operation.
#pragma once

#include <stdint.h>

#include "pal/winbase.h"
#include "pal/rpc.h"

namespace pal::errors {

// The closest Win32 error code; ERROR_GEN_FAILURE for an errno without one.
DWORD Win32FromErrno(int error);

// The RPC status for a failure to reach a server: out of resources, kept out, or else not there.
RPC_STATUS RpcStatusFromErrno(int error);

// A key container operation's last error: the NTE_ code where the container itself is the cause, else the
// Win32 code.
DWORD CryptFromErrno(int error);

// A failed OpenSSL step's NTSTATUS: running out of memory, or else `documented`, what the step's own failure
// means. Drains OpenSSL's error queue, so no failure of ours is left for other users of the library in the
// process.
NTSTATUS NtStatusFromOpenSsl(NTSTATUS documented);

}  // namespace pal::errors
