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
// of their own, so that threads that obtain and release handles of one kind at once seldom wait for each other:
// consecutive values fall in consecutive shards. The values come from one counter, so no two live handles are
// equal whatever their kinds.
constexpr size_t kShards = 16;

struct alignas(64) Shard {
    Mutex mutex;
    std::unordered_map<uintptr_t, std::shared_ptr<void>> live GUARDED_BY(mutex);
};

struct Table {
    Shard shards[kShards];
};

// Never destroyed: the module releases handles during its teardown, after the C library's exit handlers.
struct Registry {
    std::atomic<uintptr_t> next{kHandleStep};
    Table tables[kKinds];
};

Registry& TheRegistry() {
    static auto* registry = new Registry;
    return *registry;
}

Shard& ShardOf(HandleKind kind, uintptr_t handle) {
    return TheRegistry().tables[static_cast<size_t>(kind)].shards[(handle / kHandleStep) % kShards];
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

// Counted on every allocation and release, so on a cache line of its own.
alignas(64) std::atomic<size_t> liveBlocks{0};

}  // namespace

namespace handles {

uintptr_t Insert(HandleKind kind, std::shared_ptr<void> object) {
    uintptr_t handle = TheRegistry().next.fetch_add(kHandleStep, std::memory_order_relaxed);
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
void BlockObtained() { liveBlocks.fetch_add(1, std::memory_order_relaxed); }
void BlockReleased() { liveBlocks.fetch_sub(1, std::memory_order_relaxed); }

#ifdef AGENT_TEST_CONTROLS
size_t Handles() {
    size_t count = 0;
    for (size_t kind = 0; kind < kKinds; ++kind) count += LiveIn(static_cast<HandleKind>(kind));
    return count;
}

size_t Bindings() { return LiveIn(HandleKind::Binding); }
size_t Blocks() { return liveBlocks.load(std::memory_order_relaxed); }
#endif
}  // namespace live

}  // namespace pal
