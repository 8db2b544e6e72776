// The handle registry, and the live counts of handles and heap blocks that the test controls read.
#include "handles.h"

#include <atomic>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>

#include "internal.h"

namespace pal {
namespace {

constexpr uintptr_t kHandleStep = 4;

struct Entry {
    HandleKind kind;
    std::shared_ptr<void> object;
};

// Never destroyed: the module releases handles during its teardown, after the C library's exit handlers.
struct Registry {
    std::shared_mutex mutex;
    std::unordered_map<uintptr_t, Entry> live;
    uintptr_t next = kHandleStep;
};

Registry& TheRegistry() {
    static auto* registry = new Registry;
    return *registry;
}

std::atomic<size_t> liveHandles{0};
std::atomic<size_t> liveBindings{0};
std::atomic<size_t> liveBlocks{0};

}  // namespace

namespace handles {

uintptr_t Insert(HandleKind kind, std::shared_ptr<void> object) {
    Registry& registry = TheRegistry();
    try {
        std::lock_guard<std::shared_mutex> lock(registry.mutex);
        uintptr_t handle = registry.next;
        registry.live.emplace(handle, Entry{kind, std::move(object)});
        registry.next += kHandleStep;
        live::HandleObtained();
        if (kind == HandleKind::Binding) liveBindings.fetch_add(1, std::memory_order_relaxed);
        return handle;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

std::shared_ptr<void> Find(HandleKind kind, uintptr_t handle) {
    Registry& registry = TheRegistry();
    std::shared_lock<std::shared_mutex> lock(registry.mutex);
    auto found = registry.live.find(handle);
    return found == registry.live.end() || found->second.kind != kind ? nullptr : found->second.object;
}

std::shared_ptr<void> Remove(HandleKind kind, uintptr_t handle) {
    Registry& registry = TheRegistry();
    std::shared_ptr<void> object;
    {
        std::lock_guard<std::shared_mutex> lock(registry.mutex);
        auto found = registry.live.find(handle);
        if (found == registry.live.end() || found->second.kind != kind) return nullptr;
        object = std::move(found->second.object);
        registry.live.erase(found);
    }
    live::HandleReleased();
    if (kind == HandleKind::Binding) liveBindings.fetch_sub(1, std::memory_order_relaxed);
    return object;  // destroyed, if this was the last use, outside the lock
}

}  // namespace handles

namespace live {
void HandleObtained() { liveHandles.fetch_add(1, std::memory_order_relaxed); }
void HandleReleased() { liveHandles.fetch_sub(1, std::memory_order_relaxed); }
void BlockObtained() { liveBlocks.fetch_add(1, std::memory_order_relaxed); }
void BlockReleased() { liveBlocks.fetch_sub(1, std::memory_order_relaxed); }
size_t Handles() { return liveHandles.load(std::memory_order_relaxed); }
size_t Bindings() { return liveBindings.load(std::memory_order_relaxed); }
size_t Blocks() { return liveBlocks.load(std::memory_order_relaxed); }
}  // namespace live

}  // namespace pal
