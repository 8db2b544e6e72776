// File handles: opening an existing file for reading, its size, reading it, closing the handle.
#pragma once

#include "pal/winbase.h"

#define GENERIC_READ 0x80000000u

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define OPEN_EXISTING 3u

#define FILE_ATTRIBUTE_NORMAL 0x00000080u

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        } s;
        PVOID Pointer;
    } u;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

PAL_BEGIN_C
// Opens existing files for reading only: GENERIC_READ, OPEN_EXISTING, no security attributes, no template, no
// FILE_FLAG_* bits; anything else fails with ERROR_NOT_SUPPORTED. File attributes are ignored, as they are for any
// open of an existing file.
// A share mode without FILE_SHARE_READ takes an exclusive flock and one with it a shared flock, both non-blocking,
// so opens through this function exclude each other as the share modes say (ERROR_SHARING_VIOLATION). Opens that
// take no flock (other programs, plain open(2)) are not seen.
WINBASEAPI HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                     DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
WINBASEAPI BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);
// Synchronous only: lpOverlapped must be null. Returns once the count is read or the end of the file is reached.
WINBASEAPI BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
WINBASEAPI BOOL WINAPI CloseHandle(HANDLE hObject);
PAL_END_C
