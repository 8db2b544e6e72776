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

// One table per kind, each with its own lock, so that one kind's calls never wait for another's; the values
// come from one counter, so no two live handles are equal whatever their kinds.
struct alignas(64) Table {
    Mutex mutex;
    std::unordered_map<uintptr_t, std::shared_ptr<void>> live GUARDED_BY(mutex);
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

Table& TableOf(HandleKind kind) { return TheRegistry().tables[static_cast<size_t>(kind)]; }

size_t LiveIn(HandleKind kind) {
    Table& table = TableOf(kind);
    MutexLock lock(table.mutex);
    return table.live.size();
}

// Counted on every allocation and release, so on a cache line of its own.
alignas(64) std::atomic<size_t> liveBlocks{0};

}  // namespace

namespace handles {

uintptr_t Insert(HandleKind kind, std::shared_ptr<void> object) {
    Table& table = TableOf(kind);
    uintptr_t handle = TheRegistry().next.fetch_add(kHandleStep, std::memory_order_relaxed);
    try {
        MutexLock lock(table.mutex);
        table.live.emplace(handle, std::move(object));
        return handle;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

std::shared_ptr<void> Find(HandleKind kind, uintptr_t handle) {
    Table& table = TableOf(kind);
    MutexLock lock(table.mutex);
    auto found = table.live.find(handle);
    return found == table.live.end() ? nullptr : found->second;
}

std::shared_ptr<void> Remove(HandleKind kind, uintptr_t handle) {
    Table& table = TableOf(kind);
    std::shared_ptr<void> object;
    {
        MutexLock lock(table.mutex);
        auto found = table.live.find(handle);
        if (found == table.live.end()) return nullptr;
        object = std::move(found->second);
        table.live.erase(found);
    }
    return object;  // destroyed, if this was the last use, outside the lock
}

}  // namespace handles

namespace live {
void BlockObtained() { liveBlocks.fetch_add(1, std::memory_order_relaxed); }
void BlockReleased() { liveBlocks.fetch_sub(1, std::memory_order_relaxed); }

size_t Handles() {
    size_t count = 0;
    for (size_t kind = 0; kind < kKinds; ++kind) count += LiveIn(static_cast<HandleKind>(kind));
    return count;
}

size_t Bindings() { return LiveIn(HandleKind::Binding); }
size_t Blocks() { return liveBlocks.load(std::memory_order_relaxed); }
}  // namespace live

}  // namespace pal
