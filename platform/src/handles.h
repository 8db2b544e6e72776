// Live handles of every kind, in one registry: a handle is valid only while its object is registered under it,
// so a stale, doubly released or foreign handle is refused without touching freed memory.
#pragma once

#include <stdint.h>

#include <memory>

namespace pal {

// Binding stays last: the registry keeps one table per kind, up to it.
enum class HandleKind : uint8_t { File, CryptProvider, CryptKey, CngAlgorithm, CngKey, CngHash, Binding };

namespace handles {
// Handle values come from one counter and are never reused, so a released handle never comes to name a newer
// object, of its own kind or another. They are nonzero multiples of 4, as file handles are: never null, never
// INVALID_HANDLE_VALUE. Zero when memory ran out.
uintptr_t Insert(HandleKind kind, std::shared_ptr<void> object);
// Null for a handle that is not live or is of another kind.
std::shared_ptr<void> Find(HandleKind kind, uintptr_t handle);
std::shared_ptr<void> Remove(HandleKind kind, uintptr_t handle);
}  // namespace handles

// The registry as one kind's sources see it, typed.
template <typename T, HandleKind Kind>
struct Handles {
    static uintptr_t Insert(std::shared_ptr<T> object) { return handles::Insert(Kind, std::move(object)); }
    // For an object that outlives every handle to it, such as a static one: no handle owns it, so its handles
    // share no count and making one allocates nothing for it.
    static uintptr_t InsertLasting(T& object) { return Insert(std::shared_ptr<T>(std::shared_ptr<void>(), &object)); }
    // Keeps the object alive for the caller even if another thread releases the handle meanwhile.
    static std::shared_ptr<T> Find(uintptr_t handle) {
        return std::static_pointer_cast<T>(handles::Find(Kind, handle));
    }
    static std::shared_ptr<T> Remove(uintptr_t handle) {
        return std::static_pointer_cast<T>(handles::Remove(Kind, handle));
    }
};

}  // namespace pal
