// Live handles of one kind: a handle is valid only while its object is in the table, so a stale or foreign
// handle is refused without touching freed memory.
#pragma once

#include <stdint.h>

#include <memory>
#include <new>
#include <unordered_map>

#include "mutex.h"

namespace pal {

template <typename T>
class HandleTable {
public:
    // The handle is the object's address, unique while the object lives. Zero when memory ran out.
    uintptr_t Insert(std::unique_ptr<T> object) {
        try {
            std::shared_ptr<T> shared(std::move(object));
            uintptr_t handle = reinterpret_cast<uintptr_t>(shared.get());
            MutexLock lock(mutex_);
            live_.emplace(handle, std::move(shared));
            return handle;
        } catch (const std::bad_alloc&) {
            return 0;
        }
    }

    // Keeps the object alive for the caller even if another thread removes the handle meanwhile.
    std::shared_ptr<T> Find(uintptr_t handle) {
        MutexLock lock(mutex_);
        auto found = live_.find(handle);
        return found == live_.end() ? nullptr : found->second;
    }

    std::shared_ptr<T> Remove(uintptr_t handle) {
        MutexLock lock(mutex_);
        auto found = live_.find(handle);
        if (found == live_.end()) return nullptr;
        std::shared_ptr<T> object = std::move(found->second);
        live_.erase(found);
        return object;
    }

private:
    Mutex mutex_;
    std::unordered_map<uintptr_t, std::shared_ptr<T>> live_ GUARDED_BY(mutex_);
};

}  // namespace pal
