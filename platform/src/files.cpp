// File handles over POSIX descriptors: open for reading with share-mode locks, size, looping read, close.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <unordered_map>

#include "internal.h"
#include "mutex.h"
#include "pal/fileapi.h"

namespace {

// Handles are never reused, so a stale or doubly closed handle is refused instead of reaching another file.
// Values are multiples of 4 from 4 upwards: never null, never INVALID_HANDLE_VALUE.
// Never destroyed: the module's teardown may close handles after the C library has run its exit handlers.
struct HandleTable {
    pal::Mutex mutex;
    std::unordered_map<uintptr_t, int> descriptors GUARDED_BY(mutex);
    uintptr_t next GUARDED_BY(mutex) = 4;
};

HandleTable& Handles() {
    static HandleTable* table = new HandleTable;
    return *table;
}

HANDLE AddHandle(int descriptor) {
    HandleTable& table = Handles();
    pal::MutexLock lock(table.mutex);
    uintptr_t value = table.next;
    table.next += 4;
    table.descriptors.emplace(value, descriptor);
    return reinterpret_cast<HANDLE>(value);
}

int DescriptorOf(HANDLE handle) {
    HandleTable& table = Handles();
    pal::MutexLock lock(table.mutex);
    auto found = table.descriptors.find(reinterpret_cast<uintptr_t>(handle));
    return found == table.descriptors.end() ? -1 : found->second;
}

int RemoveHandle(HANDLE handle) {
    HandleTable& table = Handles();
    pal::MutexLock lock(table.mutex);
    auto found = table.descriptors.find(reinterpret_cast<uintptr_t>(handle));
    if (found == table.descriptors.end()) return -1;
    int descriptor = found->second;
    table.descriptors.erase(found);
    return descriptor;
}

constexpr DWORD kFileFlagsMask = 0xFFFF0000u;

}  // namespace

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    std::string path;
    bool validName = lpFileName != nullptr && pal::Utf8FromUtf16(lpFileName, &path);
    uint32_t fault;
    if (pal::CallGate("CreateFileW", &fault, "%s 0x%x 0x%x %u 0x%x", validName ? path.c_str() : "(invalid name)",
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
    int descriptor;
    do {
        descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        SetLastError(pal::Win32ErrorFromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }

    DWORD error = ERROR_SUCCESS;
    struct stat status;
    int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = pal::Win32ErrorFromErrno(errno);
    } else if (fstat(descriptor, &status) != 0) {
        error = pal::Win32ErrorFromErrno(errno);
    } else if (S_ISDIR(status.st_mode)) {
        // Opening a directory needs a backup-semantics flag, which this layer does not offer.
        error = ERROR_ACCESS_DENIED;
    } else {
        // Every open here reads, so one that does not share reading excludes every other open.
        int lockMode = (dwShareMode & FILE_SHARE_READ) != 0 ? LOCK_SH : LOCK_EX;
        int locked;
        do {
            locked = flock(descriptor, lockMode | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) error = errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : pal::Win32ErrorFromErrno(errno);
    }
    if (error != ERROR_SUCCESS) {
        close(descriptor);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    return AddHandle(descriptor);
}

BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
    uint32_t fault;
    if (pal::CallGate("GetFileSizeEx", &fault, "%p", hFile)) {
        SetLastError(fault);
        return FALSE;
    }
    int descriptor = DescriptorOf(hFile);
    if (descriptor < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpFileSize == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat status;
    if (fstat(descriptor, &status) != 0) {
        SetLastError(pal::Win32ErrorFromErrno(errno));
        return FALSE;
    }
    lpFileSize->QuadPart = static_cast<LONGLONG>(status.st_size);
    return TRUE;
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped) {
    uint32_t fault;
    bool fails = pal::CallGate("ReadFile", &fault, "%p %u", hFile, nNumberOfBytesToRead);
    if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
    if (fails) {
        SetLastError(fault);
        return FALSE;
    }
    if (lpNumberOfBytesRead == nullptr || lpOverlapped != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int descriptor = DescriptorOf(hFile);
    if (descriptor < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // One read(2) returns at most about 2 GiB, and a pipe returns what has arrived: keep reading until the count
    // is reached or the end of the file.
    auto* buffer = static_cast<unsigned char*>(lpBuffer);
    DWORD total = 0;
    while (total < nNumberOfBytesToRead) {
        ssize_t got = read(descriptor, buffer + total, nNumberOfBytesToRead - total);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *lpNumberOfBytesRead = total;
            SetLastError(pal::Win32ErrorFromErrno(errno));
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
    if (pal::CallGate("CloseHandle", &fault, "%p", hObject)) {
        SetLastError(fault);
        return FALSE;
    }
    int descriptor = RemoveHandle(hObject);
    if (descriptor < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Linux releases the descriptor even when close reports EINTR, so it is never retried; the flock goes with it.
    if (close(descriptor) != 0 && errno != EINTR) {
        SetLastError(pal::Win32ErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}
