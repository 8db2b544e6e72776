// Heap blocks of the platform layer: every family hands out fixed, aligned blocks of any size, zero-filled when
// asked and counted as live until freed; a large block goes back to the system when freed.
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pal/windows.h"
#include "pal_testing.h"

namespace {

// Runs the same checks over the Win32-style allocation families by means of a table that pairs
// each allocate function with its release function and says whether the memory must arrive zeroed.
// The tests loop over that table and compare the live-block count before and after each step, so a
// block must be released through the family that made it. For large blocks AnyPageMapped then asks
// the kernel whether the address range is really gone.
struct Family {
    const char* name;
    bool zeroes;
    void* (*allocate)(SIZE_T bytes);
    void (*release)(void* block);
};

const Family kFamilies[] = {
    {"LocalAlloc(LMEM_FIXED)", false, [](SIZE_T n) -> void* { return LocalAlloc(LMEM_FIXED, n); },
     [](void* b) { LocalFree(b); }},
    {"LocalAlloc(LPTR)", true, [](SIZE_T n) -> void* { return LocalAlloc(LPTR, n); }, [](void* b) { LocalFree(b); }},
    {"CoTaskMemAlloc", false, [](SIZE_T n) { return CoTaskMemAlloc(n); }, [](void* b) { CoTaskMemFree(b); }},
    {"HeapAlloc", false, [](SIZE_T n) { return HeapAlloc(GetProcessHeap(), 0, n); },
     [](void* b) { HeapFree(GetProcessHeap(), 0, b); }},
    {"HeapAlloc(HEAP_ZERO_MEMORY)", true, [](SIZE_T n) { return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, n); },
     [](void* b) { HeapFree(GetProcessHeap(), 0, b); }},
};

// Whether any page of [block, block + bytes) is still mapped in this process.
bool AnyPageMapped(const void* block, size_t bytes) {
    // A power of two, so that page - 1 can serve as a mask: with 4096-byte pages 0x7010 is rounded
    // down to 0x7000. mincore accepts page-aligned addresses only.
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t first = reinterpret_cast<uintptr_t>(block) & ~(page - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(block) + bytes;
    std::vector<unsigned char> residency(1);
    for (uintptr_t at = first; at < end; at += page) {
        // ENOMEM is how mincore reports an unmapped address; any other result counts as mapped.
        // Pages are asked for singly because a longer range fails with ENOMEM on the first hole,
        // which would hide pages still mapped.
        if (mincore(reinterpret_cast<void*>(at), 1, residency.data()) == 0 || errno != ENOMEM) return true;
    }
    return false;
}

TEST(HeapBlocks, EveryFamilyGivesAlignedZeroedWritableBlocksOfAnySizeCountedUntilFreed) {
    // 8 MiB - 1 and 8 MiB lie on either side of the size from which a freed block must be
    // unmapped; 48 MiB + 5 is no whole number of pages.
    const size_t sizes[] = {0, 1, 100, 4096, (8u << 20) - 1, 8u << 20, (48u << 20) + 5};
    for (const Family& family : kFamilies) {
        for (size_t size : sizes) {
            const std::string what = std::string(family.name) + " of " + std::to_string(size) + " bytes";
            const size_t before = pal::testing::LiveBlocks();
            auto* block = static_cast<unsigned char*>(family.allocate(size));
            ASSERT_NE(block, nullptr) << what;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u) << what;
            EXPECT_EQ(pal::testing::LiveBlocks(), before + 1) << what;
            if (family.zeroes) {
                // For size 0 the range is empty and the check passes.
                EXPECT_TRUE(std::all_of(block, block + size, [](unsigned char b) { return b == 0; })) << what;
            }
            // Proves the block writable and leaves it dirty, so a zeroing family that gets reused
            // memory later has to clear it.
            memset(block, 0xA5, size);
            // The test for 0 comes first, since size - 1 would wrap around.
            EXPECT_TRUE(size == 0 || (block[0] == 0xA5 && block[size - 1] == 0xA5)) << what;
            family.release(block);
            EXPECT_EQ(pal::testing::LiveBlocks(), before) << what;
            // Below 8 MiB nothing is checked, as an allocator may keep freed memory mapped for
            // reuse. The pointer serves just as a number here.
            if (size >= (8u << 20)) {
                EXPECT_FALSE(AnyPageMapped(block, size)) << what << ": a large block goes back to the system";
            }
        }
    }
}

TEST(HeapBlocks, RequestsBeyondAnyMemoryFailWithNothingCounted) {
    for (const Family& family : kFamilies) {
        // The first three would wrap if a header or rounding were added unchecked: SIZE_MAX - 16
        // plus 17 is 0, and a tiny block would be handed out. 2^60 does not wrap but is more than
        // the system can map.
        for (size_t size : {SIZE_MAX, SIZE_MAX - 16, SIZE_MAX - (2u << 20), static_cast<size_t>(1) << 60}) {
            const size_t before = pal::testing::LiveBlocks();
            SetLastError(0);
            EXPECT_EQ(family.allocate(size), nullptr) << family.name << " of " << size;
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY)) << family.name << " of " << size;
            EXPECT_EQ(pal::testing::LiveBlocks(), before) << family.name << " of " << size;
        }
    }
}

TEST(HeapBlocks, FreeingNothingIsHarmless) {
    const size_t before = pal::testing::LiveBlocks();
    // Releasing null must neither crash nor lower the count of live blocks.
    for (const Family& family : kFamilies) family.release(nullptr);
    EXPECT_EQ(pal::testing::LiveBlocks(), before);
}

}  // namespace
