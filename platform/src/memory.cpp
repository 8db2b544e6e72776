// Local, task and process-heap memory: fixed blocks, null and a last error on failure.
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "internal.h"

namespace {

// Every block starts after a header that says how it was obtained, so that each family's free gives it back the
// same way; freeing through the wrong family is still a caller error, but it cannot corrupt the heap. The header
// keeps blocks 16-byte aligned, as the process heap's are.
struct alignas(16) BlockHeader {
    size_t mappedBytes;  // the length of the block's own mapping, or 0 for a malloc block
};

// Callers of blocks this large fill them at once (a whole file read into one buffer). Such a block is a mapping of
// its own: it starts on a 2 MiB boundary, advised for huge pages, so that all of it can be faulted in 2 MiB at a
// time, with its header at the end of the one small page before it; a fresh mapping is already zero, and it goes
// back to the system when freed, whatever the allocator's thresholds at the time. A block on a page boundary also
// lies as the file's pages do when a file is read into it from its start, and the kernel copies between equally
// aligned pages about three times as fast as into a block that starts 16 bytes into a page.
constexpr size_t kHugePageSize = 2u << 20;
constexpr size_t kOwnMappingThreshold = 4 * kHugePageSize;

size_t PageSize() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// The header of a block of `bytes` in a mapping of its own, or null. Only the whole huge pages of the mapping
// become huge pages; its tail stays in small pages, so the block holds no more memory than it spans.
BlockHeader* MapOwnBlock(size_t bytes) {
    const size_t page = PageSize();
    if (bytes > SIZE_MAX - kHugePageSize - 2 * page) return nullptr;
    const size_t mappedBytes = page + ((bytes + page - 1) & ~(page - 1));
    const size_t reservedBytes = mappedBytes + kHugePageSize - page;
    void* reserved = mmap(nullptr, reservedBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED) return nullptr;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(reserved);
    const uintptr_t block = (begin + page + kHugePageSize - 1) & ~(kHugePageSize - 1);
    const uintptr_t start = block - page;
    const uintptr_t end = begin + reservedBytes;
    if (start > begin) munmap(reserved, start - begin);
    if (end > start + mappedBytes) munmap(reinterpret_cast<void*>(start + mappedBytes), end - start - mappedBytes);
    madvise(reinterpret_cast<void*>(block), mappedBytes - page, MADV_HUGEPAGE);
    auto* header = reinterpret_cast<BlockHeader*>(block) - 1;
    header->mappedBytes = mappedBytes;
    return header;
}

void* Allocate(const char* operation, SIZE_T bytes, bool zero) {
    uint32_t fault;
    if (PAL_CALL_GATE(operation, &fault, "%zu", static_cast<size_t>(bytes))) {
        SetLastError(fault);
        return nullptr;
    }
    BlockHeader* header = nullptr;
    if (bytes >= kOwnMappingThreshold) {
        header = MapOwnBlock(bytes);
    } else {
        header = static_cast<BlockHeader*>(zero ? calloc(1, sizeof(BlockHeader) + bytes)
                                                : malloc(sizeof(BlockHeader) + bytes));
        if (header != nullptr) header->mappedBytes = 0;
    }
    if (header == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    pal::live::BlockObtained();
    return header + 1;
}

void Release(void* block) {
    if (block == nullptr) return;
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    if (header->mappedBytes != 0) {
        munmap(static_cast<char*>(block) - PageSize(), header->mappedBytes);
    } else {
        free(header);
    }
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
    PAL_CALL_GATE("LocalFree", &ignored, "%p", memory);
    Release(memory);
    return nullptr;
}

LPVOID WINAPI CoTaskMemAlloc(SIZE_T bytes) { return Allocate("CoTaskMemAlloc", bytes, false); }

void WINAPI CoTaskMemFree(LPVOID memory) {
    uint32_t ignored;
    PAL_CALL_GATE("CoTaskMemFree", &ignored, "%p", memory);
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
    PAL_CALL_GATE("HeapFree", &ignored, "%p", memory);
    if (heap != &processHeap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Release(memory);
    return TRUE;
}
