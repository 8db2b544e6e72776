// The error tables, one per domain; see errors.h.
#include <errno.h>

#include <openssl/err.h>

#include "errors/errors.h"
#include "pal/bcrypt.h"
#include "pal/wincrypt.h"

namespace pal::errors {
namespace {

template <typename From, typename To>
struct Row {
    From from;
    To to;
};

template <typename From, typename To, size_t N>
To Lookup(const Row<From, To> (&table)[N], From from, To otherwise) {
    for (const Row<From, To>& row : table) {
        if (row.from == from) return row.to;
    }
    return otherwise;
}

constexpr Row<int, DWORD> kWin32FromErrno[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {EEXIST, ERROR_FILE_EXISTS},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENOSPC, ERROR_DISK_FULL},
    {EIO, ERROR_IO_DEVICE},
    {EFAULT, ERROR_NOACCESS},
};

constexpr Row<int, RPC_STATUS> kRpcStatusFromErrno[] = {
    {EMFILE, RPC_S_OUT_OF_MEMORY},
    {ENFILE, RPC_S_OUT_OF_MEMORY},
    {ENOMEM, RPC_S_OUT_OF_MEMORY},
    // The socket's permissions decide who may call: being kept out is a refusal, not an absent server.
    {EACCES, RPC_S_ACCESS_DENIED},
    {EPERM, RPC_S_ACCESS_DENIED},
};

constexpr Row<int, DWORD> kCryptFromErrno[] = {
    {ENOENT, static_cast<DWORD>(NTE_BAD_KEYSET)},
    {EEXIST, static_cast<DWORD>(NTE_EXISTS)},
};

constexpr Row<int, NTSTATUS> kNtStatusFromOpenSslReason[] = {
    {ERR_R_MALLOC_FAILURE, STATUS_NO_MEMORY},
};

}  // namespace

DWORD Win32FromErrno(int error) { return Lookup(kWin32FromErrno, error, static_cast<DWORD>(ERROR_GEN_FAILURE)); }

RPC_STATUS RpcStatusFromErrno(int error) {
    return Lookup(kRpcStatusFromErrno, error, static_cast<RPC_STATUS>(RPC_S_SERVER_UNAVAILABLE));
}

DWORD CryptFromErrno(int error) { return Lookup(kCryptFromErrno, error, Win32FromErrno(error)); }

NTSTATUS NtStatusFromOpenSsl(NTSTATUS documented) {
    NTSTATUS status = documented;
    for (unsigned long error = ERR_get_error(); error != 0; error = ERR_get_error()) {
        if (status == documented) status = Lookup(kNtStatusFromOpenSslReason, ERR_GET_REASON(error), documented);
    }
    return status;
}

}  // namespace pal::errors
