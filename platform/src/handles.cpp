// The handle registry, and the live counts of handles and heap blocks that the test controls read.
#include "handles.h"

#include <atomic>
#include <new>
#include <unordered_map>

#include "internal.h"
#include "mutex.h"

namespace pal {
namespace {

constexpr uintptr_t kHandleStep = 4;
constexpr size_t kKinds = static_cast<size_t>(HandleKind::Binding) + 1;

// One table per kind, so that one kind's calls never wait for another's, and each table in shards with a lock
// of their own. The values come from one counter, so no two live handles are equal whatever their kinds; each
// thread takes them from it a block at a time, and a block's values fall in one shard. A thread that obtains,
// uses and releases handles of its own then finds their shard's lock and lines where it left them, instead of
// taking them from the other threads' cores at every step, and the counter's line moves once a block.
constexpr uintptr_t kValuesPerBlock = 64;
constexpr uintptr_t kBlockSpan = kValuesPerBlock * kHandleStep;
constexpr size_t kShards = 64;

struct alignas(64) Shard {
    Mutex mutex;
    std::unordered_map<uintptr_t, std::shared_ptr<void>> live GUARDED_BY(mutex);
};

struct Table {
    Shard shards[kShards];
};

// Never destroyed: the module releases handles during its teardown, after the C library's exit handlers.
struct Registry {
    // The first block starts one block up, so that no value is 0.
    alignas(64) std::atomic<uintptr_t> nextBlock{kBlockSpan};
    Table tables[kKinds];
};

// The values this thread has left of its block. Plain data, so that the thread's end has nothing to run.
struct ValueBlock {
    uintptr_t next = 0;
    uintptr_t end = 0;
};
thread_local ValueBlock threadValues;

Registry& TheRegistry() {
    static auto* registry = new Registry;
    return *registry;
}

uintptr_t NextValue() {
    ValueBlock& block = threadValues;
    if (block.next == block.end) {
        block.next = TheRegistry().nextBlock.fetch_add(kBlockSpan, std::memory_order_relaxed);
        block.end = block.next + kBlockSpan;
    }
    uintptr_t value = block.next;
    block.next += kHandleStep;
    return value;
}

Shard& ShardOf(HandleKind kind, uintptr_t handle) {
    return TheRegistry().tables[static_cast<size_t>(kind)].shards[(handle / kBlockSpan) % kShards];
}

#ifdef AGENT_TEST_CONTROLS
size_t LiveIn(HandleKind kind) {
    size_t count = 0;
    for (Shard& shard : TheRegistry().tables[static_cast<size_t>(kind)].shards) {
        MutexLock lock(shard.mutex);
        count += shard.live.size();
    }
    return count;
}
#endif

// Counted on every allocation and release: in slots on lines of their own, each thread in one of them, so that
// threads allocating at once do not take one line from each other. A slot may count a block that another
// thread's slot counts as released; only the sum means anything, and it comes out right modulo the word.
constexpr size_t kBlockCountSlots = 64;
struct alignas(64) BlockCountSlot {
    std::atomic<size_t> count{0};
};
BlockCountSlot blockCounts[kBlockCountSlots];
std::atomic<size_t> slotsHandedOut{0};
thread_local size_t threadSlot = kBlockCountSlots;

std::atomic<size_t>& ThreadBlockCount() {
    if (threadSlot == kBlockCountSlots) {
        threadSlot = slotsHandedOut.fetch_add(1, std::memory_order_relaxed) % kBlockCountSlots;
    }
    return blockCounts[threadSlot].count;
}

}  // namespace

namespace handles {

uintptr_t Insert(HandleKind kind, std::shared_ptr<void> object) {
    uintptr_t handle = NextValue();
    Shard& shard = ShardOf(kind, handle);
    try {
        MutexLock lock(shard.mutex);
        shard.live.emplace(handle, std::move(object));
        return handle;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

std::shared_ptr<void> Find(HandleKind kind, uintptr_t handle) {
    Shard& shard = ShardOf(kind, handle);
    MutexLock lock(shard.mutex);
    auto found = shard.live.find(handle);
    return found == shard.live.end() ? nullptr : found->second;
}

std::shared_ptr<void> Remove(HandleKind kind, uintptr_t handle) {
    Shard& shard = ShardOf(kind, handle);
    std::shared_ptr<void> object;
    {
        MutexLock lock(shard.mutex);
        auto found = shard.live.find(handle);
        if (found == shard.live.end()) return nullptr;
        object = std::move(found->second);
        shard.live.erase(found);
    }
    return object;  // destroyed, if this was the last use, outside the lock
}

}  // namespace handles

namespace live {
void BlockObtained() { ThreadBlockCount().fetch_add(1, std::memory_order_relaxed); }
void BlockReleased() { ThreadBlockCount().fetch_sub(1, std::memory_order_relaxed); }

#ifdef AGENT_TEST_CONTROLS
size_t Handles() {
    size_t count = 0;
    for (size_t kind = 0; kind < kKinds; ++kind) count += LiveIn(static_cast<HandleKind>(kind));
    return count;
}

size_t Bindings() { return LiveIn(HandleKind::Binding); }
size_t Blocks() {
    size_t count = 0;
    for (const BlockCountSlot& slot : blockCounts) count += slot.count.load(std::memory_order_relaxed);
    return count;
}
#endif
}  // namespace live

}  // namespace pal
