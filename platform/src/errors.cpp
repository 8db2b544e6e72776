// The thread's last error, and the one table that maps errno values to Win32 error codes.
#include <errno.h>

#include "internal.h"

namespace {
thread_local DWORD lastError = ERROR_SUCCESS;

struct ErrnoMapping {
    int errnoValue;
    DWORD win32Error;
};

constexpr ErrnoMapping kErrnoToWin32[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},       {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EACCES, ERROR_ACCESS_DENIED},        {EPERM, ERROR_ACCESS_DENIED},
    {EBADF, ERROR_INVALID_HANDLE},        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EWOULDBLOCK, ERROR_SHARING_VIOLATION}, {EINVAL, ERROR_INVALID_PARAMETER},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE}, {EISDIR, ERROR_ACCESS_DENIED},
    {EEXIST, ERROR_FILE_EXISTS}, {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENOSPC, ERROR_DISK_FULL},  {EIO, ERROR_IO_DEVICE},
    {EFAULT, ERROR_NOACCESS},
};
}  // namespace

DWORD WINAPI GetLastError(void) { return lastError; }

void WINAPI SetLastError(DWORD error) { lastError = error; }

namespace pal {
DWORD Win32ErrorFromErrno(int error) {
    for (const ErrnoMapping& mapping : kErrnoToWin32) {
        if (mapping.errnoValue == error) return mapping.win32Error;
    }
    return ERROR_GEN_FAILURE;
}
}  // namespace pal
