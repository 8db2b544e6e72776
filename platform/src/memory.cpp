// Local, task and process-heap memory: fixed blocks, null and a last error on failure.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "internal.h"

namespace {

// Every allocator here returns malloc blocks; freeing through the wrong family is still a caller error,
// but it cannot corrupt the heap.
// Callers of blocks this large fill them at once (a whole file read into one buffer); on huge pages that costs a
// small fraction of the page faults. Only the whole 2 MiB pages inside the block are advised.
constexpr size_t kHugePageSize = 2u << 20;
constexpr size_t kHugePageAdviceThreshold = 4 * kHugePageSize;

void AdviseHugePages(void* block, size_t bytes) {
    uintptr_t first = (reinterpret_cast<uintptr_t>(block) + kHugePageSize - 1) & ~(kHugePageSize - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(kHugePageSize - 1);
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

void* Allocate(const char* operation, SIZE_T bytes, bool zero) {
    uint32_t fault;
    if (pal::CallGate(operation, &fault, "%zu", static_cast<size_t>(bytes))) {
        SetLastError(fault);
        return nullptr;
    }
    void* block = zero ? calloc(1, bytes == 0 ? 1 : bytes) : malloc(bytes == 0 ? 1 : bytes);
    if (block == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (bytes >= kHugePageAdviceThreshold) AdviseHugePages(block, bytes);
    pal::live::BlockObtained();
    return block;
}

void Release(void* block) {
    if (block == nullptr) return;
    free(block);
    pal::live::BlockReleased();
}

int processHeap;

}  // namespace

HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes) {
    // Only fixed blocks exist here; a movable-memory request is refused rather than misbehaving later.
    if ((flags & ~LPTR) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return Allocate("LocalAlloc", bytes, (flags & LMEM_ZEROINIT) != 0);
}

HLOCAL WINAPI LocalFree(HLOCAL memory) {
    uint32_t ignored;
    pal::CallGate("LocalFree", &ignored, "%p", memory);
    Release(memory);
    return nullptr;
}

LPVOID WINAPI CoTaskMemAlloc(SIZE_T bytes) { return Allocate("CoTaskMemAlloc", bytes, false); }

void WINAPI CoTaskMemFree(LPVOID memory) {
    uint32_t ignored;
    pal::CallGate("CoTaskMemFree", &ignored, "%p", memory);
    Release(memory);
}

HANDLE WINAPI GetProcessHeap(void) { return &processHeap; }

LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
    if (heap != &processHeap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return Allocate("HeapAlloc", bytes, (flags & HEAP_ZERO_MEMORY) != 0);
}

BOOL WINAPI HeapFree(HANDLE heap, DWORD flags, LPVOID memory) {
    (void)flags;
    uint32_t ignored;
    pal::CallGate("HeapFree", &ignored, "%p", memory);
    if (heap != &processHeap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Release(memory);
    return TRUE;
}
