// The handle registry, and the live counts of handles and heap blocks that the test controls read.
#include "handles.h"

#include <atomic>
#include <new>
#include <vector>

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

// A shard's live handles, in open addressing on the handle's value with linear probing: no allocation per
// handle, and no division to find one's slot. At most half the slots are taken, so a search always ends at an
// empty one; a removal moves the entries after it back along their probe paths instead of leaving a marker.
class LiveTable {
public:
    size_t Size() const { return live_; }

    const std::shared_ptr<void>* Find(uintptr_t handle) const {
        if (slots_.empty()) return nullptr;
        for (size_t i = Home(handle);; i = Next(i)) {
            if (slots_[i].handle == handle) return &slots_[i].object;
            if (slots_[i].handle == 0) return nullptr;
        }
    }

    // Throws std::bad_alloc when the table cannot grow.
    void Insert(uintptr_t handle, std::shared_ptr<void> object) {
        if ((live_ + 1) * 2 > slots_.size()) Grow();
        size_t i = Home(handle);
        while (slots_[i].handle != 0) i = Next(i);
        slots_[i] = Slot{handle, std::move(object)};
        ++live_;
    }

    // Null when the handle is not here.
    std::shared_ptr<void> Remove(uintptr_t handle) {
        if (slots_.empty()) return nullptr;
        size_t i = Home(handle);
        for (; slots_[i].handle != handle; i = Next(i)) {
            if (slots_[i].handle == 0) return nullptr;
        }
        std::shared_ptr<void> object = std::move(slots_[i].object);
        slots_[i].handle = 0;
        for (size_t j = Next(i); slots_[j].handle != 0; j = Next(j)) {
            // The entry at j may fill the gap at i when i lies on its path from its home slot to j.
            if (Distance(Home(slots_[j].handle), j) >= Distance(i, j)) {
                slots_[i] = std::move(slots_[j]);
                slots_[j].handle = 0;
                i = j;
            }
        }
        --live_;
        return object;
    }

private:
    static constexpr size_t kFirstSize = 16;
    struct Slot {
        uintptr_t handle = 0;  // 0: empty, as no handle is 0
        std::shared_ptr<void> object;
    };

    size_t Home(uintptr_t handle) const { return (handle / kHandleStep) & (slots_.size() - 1); }
    size_t Next(size_t i) const { return (i + 1) & (slots_.size() - 1); }
    size_t Distance(size_t from, size_t to) const { return (to - from) & (slots_.size() - 1); }

    void Grow() {
        std::vector<Slot> old(slots_.empty() ? kFirstSize : slots_.size() * 2);
        old.swap(slots_);
        live_ = 0;
        for (Slot& slot : old) {
            if (slot.handle != 0) Insert(slot.handle, std::move(slot.object));
        }
    }

    std::vector<Slot> slots_;  // a power of two of them, or none
    size_t live_ = 0;
};

struct alignas(64) Shard {
    Mutex mutex;
    LiveTable live GUARDED_BY(mutex);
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
        count += shard.live.Size();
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
        shard.live.Insert(handle, std::move(object));
        return handle;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

std::shared_ptr<void> Find(HandleKind kind, uintptr_t handle) {
    Shard& shard = ShardOf(kind, handle);
    MutexLock lock(shard.mutex);
    const std::shared_ptr<void>* found = shard.live.Find(handle);
    return found == nullptr ? nullptr : *found;
}

std::shared_ptr<void> Remove(HandleKind kind, uintptr_t handle) {
    Shard& shard = ShardOf(kind, handle);
    std::shared_ptr<void> object;
    {
        MutexLock lock(shard.mutex);
        object = shard.live.Remove(handle);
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
