// Counting what the process holds. Nothing here allocates from the heaps while it counts them.
#include "ProcessFootprint.h"

#include <tlhelp32.h>
#include <winternl.h>

namespace {

constexpr DWORD kMostHeaps = 64;
constexpr size_t kMostVectoredHandlers = 4096;

// GetProcessHandleCount answers 0 under Wine; the system's table of handles, by the extended handle
// information class (64), lists them by process on both.
constexpr ULONG kSystemExtendedHandleInformation = 64;
constexpr SIZE_T kHandleTableBytes = 16 << 20;

struct HandleTableEntry {
    PVOID object;
    ULONG_PTR processId;
    ULONG_PTR handle;
    ULONG grantedAccess;
    USHORT creatorBackTraceIndex;
    USHORT objectTypeIndex;
    ULONG attributes;
    ULONG reserved;
};

struct HandleTable {
    ULONG_PTR count;
    ULONG_PTR reserved;
    HandleTableEntry entries[1];
};

DWORD CountHandles() {
    // Outside the heaps, which are counted too.
    void* buffer = VirtualAlloc(nullptr, kHandleTableBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (buffer == nullptr) return 0;
    DWORD handles = 0;
    ULONG length = 0;
    if (NT_SUCCESS(NtQuerySystemInformation(static_cast<SYSTEM_INFORMATION_CLASS>(kSystemExtendedHandleInformation),
                                            buffer, static_cast<ULONG>(kHandleTableBytes), &length))) {
        const auto* table = static_cast<const HandleTable*>(buffer);
        for (ULONG_PTR i = 0; i < table->count; ++i) {
            if (table->entries[i].processId == GetCurrentProcessId()) ++handles;
        }
    }
    VirtualFree(buffer, 0, MEM_RELEASE);
    return handles;
}

size_t CountThreads() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    size_t threads = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++threads;
    }
    CloseHandle(snapshot);
    return threads;
}

// TlsAlloc hands out the lowest free slot, so a slot left taken moves it up.
DWORD LowestFreeTlsSlot() {
    DWORD slot = TlsAlloc();
    if (slot != TLS_OUT_OF_INDEXES) TlsFree(slot);
    return slot;
}

LONG CALLBACK ContinueSearch(PEXCEPTION_POINTERS) { return EXCEPTION_CONTINUE_SEARCH; }

// No documented call lists the vectored handlers. The handle that AddVectoredExceptionHandler returns is the
// handler's entry in the process's list, which on Windows and on Wine begins with its list links; walking the
// ring from a probe's entry meets every other handler and the list's head once.
size_t CountVectoredHandlers() {
    PVOID probe = AddVectoredExceptionHandler(1, ContinueSearch);
    if (probe == nullptr) return 0;
    auto* start = static_cast<LIST_ENTRY*>(probe);
    size_t others = 0;
    for (LIST_ENTRY* entry = start->Flink; entry != start && others < kMostVectoredHandlers; entry = entry->Flink) {
        ++others;
    }
    RemoveVectoredExceptionHandler(probe);
    return others > 0 ? others - 1 : 0;
}

size_t CountHeapBlocks() {
    HANDLE heaps[kMostHeaps];
    DWORD count = GetProcessHeaps(kMostHeaps, heaps);
    if (count > kMostHeaps) count = kMostHeaps;
    size_t blocks = 0;
    for (DWORD i = 0; i < count; ++i) {
        if (!HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY entry{};
        while (HeapWalk(heaps[i], &entry)) {
            if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) ++blocks;
        }
        HeapUnlock(heaps[i]);
    }
    return blocks;
}

}  // namespace

ProcessFootprint ProcessFootprint::Take() {
    ProcessFootprint footprint;
    footprint.handles = CountHandles();
    footprint.threads = CountThreads();
    footprint.lowestFreeTlsSlot = LowestFreeTlsSlot();
    footprint.vectoredHandlers = CountVectoredHandlers();
    footprint.heapBlocks = CountHeapBlocks();
    return footprint;
}

std::string ProcessFootprint::Describe() const {
    return std::to_string(handles) + " handles, " + std::to_string(threads) + " threads, lowest free TLS slot " +
           std::to_string(lowestFreeTlsSlot) + ", " + std::to_string(vectoredHandlers) + " vectored handlers, " +
           std::to_string(heapBlocks) + " heap blocks";
}
