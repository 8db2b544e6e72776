// The listener's wait for a connection's next bytes, read as they arrive through an io_uring of one entry.
#include "rpc/server/receive_ring.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace pal::rpc {

namespace {

// Called through syscall directly; a failure comes back as -1 with errno set.
int SetUp(unsigned entries, struct io_uring_params* params) {
    return static_cast<int>(syscall(__NR_io_uring_setup, entries, params));
}

// IORING_ENTER_GETEVENTS is passed on each call because a ring set up with DEFER_TASKRUN posts its
// completions only when its thread enters the kernel asking for them.
int Enter(int ring, unsigned submit, unsigned complete) {
    return static_cast<int>(syscall(__NR_io_uring_enter, ring, submit, complete, IORING_ENTER_GETEVENTS, nullptr, 0));
}

template <typename T>
T* At(void* base, size_t offset) {
    return reinterpret_cast<T*>(static_cast<char*>(base) + offset);
}

}  // namespace

// Any failure releases what was acquired so far and returns with ring_ unassigned. The
// constructing thread becomes the ring's single issuer, so Receive must run on that same thread.
ReceiveRing::ReceiveRing(bool wanted) {
    if (!wanted) return;
    struct io_uring_params params = {};
    // Its completions are run by this thread alone, as it waits, instead of interrupting it to run them.
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    const int ring = SetUp(1, &params);
    if (ring < 0) return;
    // With this feature one mapping holds both the submission and completion rings; without it the
    // completion offsets below would not be valid in that mapping.
    if ((params.features & IORING_FEAT_SINGLE_MMAP) == 0) {
        close(ring);
        return;
    }
    // Both rings start from the same base, so the mapping must reach the end of whichever array
    // lies further out.
    const size_t ringsSize = std::max(params.sq_off.array + params.sq_entries * sizeof(unsigned),
                                      params.cq_off.cqes + params.cq_entries * sizeof(struct io_uring_cqe));
    void* rings = mmap(nullptr, ringsSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring, IORING_OFF_SQ_RING);
    if (rings == MAP_FAILED) {
        close(ring);
        return;
    }
    const size_t entriesSize = params.sq_entries * sizeof(struct io_uring_sqe);
    void* entries = mmap(nullptr, entriesSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring, IORING_OFF_SQES);
    if (entries == MAP_FAILED) {
        munmap(rings, ringsSize);
        close(ring);
        return;
    }
    rings_ = rings;
    ringsSize_ = ringsSize;
    entries_ = static_cast<struct io_uring_sqe*>(entries);
    entriesSize_ = entriesSize;
    submitHead_ = At<unsigned>(rings, params.sq_off.head);
    submitTail_ = At<unsigned>(rings, params.sq_off.tail);
    submitMask_ = *At<unsigned>(rings, params.sq_off.ring_mask);
    submitArray_ = At<unsigned>(rings, params.sq_off.array);
    completeHead_ = At<unsigned>(rings, params.cq_off.head);
    completeTail_ = At<unsigned>(rings, params.cq_off.tail);
    completeMask_ = *At<unsigned>(rings, params.cq_off.ring_mask);
    completions_ = At<struct io_uring_cqe>(rings, params.cq_off.cqes);
    // Assigned last, once both mappings exist, since the destructor takes a non-negative ring_ to
    // mean there is everything to unmap.
    ring_ = ring;
}

ReceiveRing::~ReceiveRing() {
    if (ring_ < 0) return;
    munmap(entries_, entriesSize_);
    munmap(rings_, ringsSize_);
    // A receive still armed is cancelled with the ring, before it could write anything.
    close(ring_);
}

// Blocks until one receive completes, then returns as recv does: the byte count, possibly less
// than size, 0 at end of stream, or -1 with errno set.
ssize_t ReceiveRing::Receive(int fd, void* buffer, size_t size) {
    for (;;) {
        const unsigned tail = *submitTail_;  // only this thread writes it
        // The tail counts up freely and the mask picks the slot: with one entry the mask is 0, so
        // tail 5 still gives slot 0.
        const unsigned slot = tail & submitMask_;
        struct io_uring_sqe& entry = entries_[slot];
        memset(&entry, 0, sizeof entry);
        entry.opcode = IORING_OP_RECV;
        entry.fd = fd;
        entry.addr = reinterpret_cast<uintptr_t>(buffer);
        entry.len = static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX));
        submitArray_[slot] = slot;
        // The release store publishes the filled entry, so the kernel cannot see the new tail
        // before the entry's fields.
        __atomic_store_n(submitTail_, tail + 1, __ATOMIC_RELEASE);
        int result = 0;
        for (;;) {
            const unsigned head = *completeHead_;
            if (head != __atomic_load_n(completeTail_, __ATOMIC_ACQUIRE)) {
                // The result is copied out before the head advances, because advancing it hands
                // the slot back to the kernel.
                result = completions_[head & completeMask_].res;
                __atomic_store_n(completeHead_, head + 1, __ATOMIC_RELEASE);
                break;
            }
            // The entry is submitted once: a wait cut short by a signal only waits again.
            const bool submitted = __atomic_load_n(submitHead_, __ATOMIC_ACQUIRE) == tail + 1;
            if (Enter(ring_, submitted ? 0 : 1, 1) < 0 && errno != EINTR) return -1;
        }
        if (result >= 0) return result;
        // The receive itself was interrupted, so the outer loop queues a fresh entry; other errors
        // arrive negated, so -104 becomes errno 104.
        if (result != -EINTR) {
            errno = -result;
            return -1;
        }
    }
}

}  // namespace pal::rpc
