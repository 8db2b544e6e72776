// File handles over POSIX descriptors: open for reading with share-mode locks, size, looping read (large ones in
// parts), close.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "pal/host/descriptor.h"
#include "errors/errors.h"
#include "handles.h"
#include "internal.h"
#include "pal/fileapi.h"
#include "read_parts.h"

namespace {

struct OpenFile {
    pal::Descriptor descriptor;
};

using Files = pal::Handles<OpenFile, pal::HandleKind::File>;

std::shared_ptr<OpenFile> FileOf(HANDLE handle) { return Files::Find(reinterpret_cast<uintptr_t>(handle)); }

constexpr DWORD kFileFlagsMask = 0xFFFF0000u;

}  // namespace

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    std::string path;
    bool validName = lpFileName != nullptr && pal::Utf8FromUtf16(lpFileName, &path);
    uint32_t fault;
    if (PAL_CALL_GATE("CreateFileW", &fault, "%s 0x%x 0x%x %u 0x%x", validName ? path.c_str() : "(invalid name)",
                      dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes)) {
        SetLastError(fault);
        return INVALID_HANDLE_VALUE;
    }
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (!validName) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    if (dwDesiredAccess != GENERIC_READ || dwCreationDisposition != OPEN_EXISTING || lpSecurityAttributes != nullptr ||
        hTemplateFile != nullptr || (dwFlagsAndAttributes & kFileFlagsMask) != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }

    // Opening returns at once, as on Windows: a FIFO without a writer or a device that waits for its line would
    // otherwise block here. Reads block again as usual; what is opened reports its own size.
    pal::Descriptor descriptor(
        pal::RetryOnInterrupt([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
    if (!descriptor.Valid()) {
        SetLastError(pal::errors::Win32FromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }

    DWORD error = ERROR_SUCCESS;
    struct stat status;
    int flags = fcntl(descriptor.Get(), F_GETFL);
    if (flags < 0 || fcntl(descriptor.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = pal::errors::Win32FromErrno(errno);
    } else if (fstat(descriptor.Get(), &status) != 0) {
        error = pal::errors::Win32FromErrno(errno);
    } else if (S_ISDIR(status.st_mode)) {
        // Opening a directory needs a backup-semantics flag, which this layer does not offer.
        error = ERROR_ACCESS_DENIED;
    } else {
        // Every open here reads, so one that does not share reading excludes every other open.
        int lockMode = (dwShareMode & FILE_SHARE_READ) != 0 ? LOCK_SH : LOCK_EX;
        int locked = pal::RetryOnInterrupt([&] { return flock(descriptor.Get(), lockMode | LOCK_NB); });
        if (locked != 0) error = errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : pal::errors::Win32FromErrno(errno);
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    uintptr_t handle;
    try {
        handle = Files::Insert(std::make_shared<OpenFile>(OpenFile{std::move(descriptor)}));
    } catch (const std::bad_alloc&) {
        handle = 0;
    }
    if (handle == 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    return reinterpret_cast<HANDLE>(handle);
}

BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
    uint32_t fault;
    if (PAL_CALL_GATE("GetFileSizeEx", &fault, "%p", hFile)) {
        SetLastError(fault);
        return FALSE;
    }
    std::shared_ptr<OpenFile> file = FileOf(hFile);
    if (file == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpFileSize == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat status;
    if (fstat(file->descriptor.Get(), &status) != 0) {
        SetLastError(pal::errors::Win32FromErrno(errno));
        return FALSE;
    }
    lpFileSize->QuadPart = static_cast<LONGLONG>(status.st_size);
    return TRUE;
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped) {
    uint32_t fault;
    bool fails = PAL_CALL_GATE("ReadFile", &fault, "%p %u", hFile, nNumberOfBytesToRead);
    if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
    if (fails) {
        SetLastError(fault);
        return FALSE;
    }
    if (lpNumberOfBytesRead == nullptr || lpOverlapped != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::shared_ptr<OpenFile> file = FileOf(hFile);
    if (file == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const int descriptor = file->descriptor.Get();
    auto* buffer = static_cast<unsigned char*>(lpBuffer);
    DWORD total = 0;
    // A large read of a regular file is read in parts on two threads, up to the size the file has now; the
    // file position then moves as one read would move it, and the loop below goes on from there.
    struct stat status;
    off_t position;
    if (nNumberOfBytesToRead >= pal::kReadInPartsThreshold && fstat(descriptor, &status) == 0 &&
        S_ISREG(status.st_mode) && (position = lseek(descriptor, 0, SEEK_CUR)) >= 0 &&
        status.st_size - position >= static_cast<off_t>(pal::kReadInPartsThreshold)) {
        size_t inParts = std::min<size_t>(nNumberOfBytesToRead, static_cast<size_t>(status.st_size - position));
        size_t done = 0;
        int error = pal::ReadInParts(descriptor, buffer, position, inParts, &done);
        total = static_cast<DWORD>(done);
        lseek(descriptor, position + static_cast<off_t>(done), SEEK_SET);
        if (error != 0) {
            *lpNumberOfBytesRead = total;
            SetLastError(pal::errors::Win32FromErrno(error));
            return FALSE;
        }
    }
    // One read(2) returns at most about 2 GiB, and a pipe returns what has arrived: keep reading until the count
    // is reached or the end of the file.
    while (total < nNumberOfBytesToRead) {
        ssize_t got =
            pal::RetryOnInterrupt([&] { return read(descriptor, buffer + total, nNumberOfBytesToRead - total); });
        if (got < 0) {
            *lpNumberOfBytesRead = total;
            SetLastError(pal::errors::Win32FromErrno(errno));
            return FALSE;
        }
        if (got == 0) break;
        total += static_cast<DWORD>(got);
    }
    *lpNumberOfBytesRead = total;
    return TRUE;
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
    uint32_t fault;
    if (PAL_CALL_GATE("CloseHandle", &fault, "%p", hObject)) {
        SetLastError(fault);
        return FALSE;
    }
    std::shared_ptr<OpenFile> file = Files::Remove(reinterpret_cast<uintptr_t>(hObject));
    if (file == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The flock goes with the descriptor.
    int error = file->descriptor.Close();
    if (error != 0) {
        SetLastError(pal::errors::Win32FromErrno(error));
        return FALSE;
    }
    return TRUE;
}
