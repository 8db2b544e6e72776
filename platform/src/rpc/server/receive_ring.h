// A connection's wait for input and its read in one system call: an io_uring of the waiting thread's own, whose
// receive the kernel arms on the socket and completes when input arrives.
#pragma once

#include <linux/io_uring.h>
#include <stddef.h>
#include <sys/types.h>

namespace pal::rpc {

// A wait in poll is woken only by input; a wait in recv is also woken each time the peer takes in what this end
// sent (the socket's one wait queue serves both), which costs the peer that wake-up on its way to its next call.
// The ring's receive waits as poll does and reads as recv does, so a request that arrives whole costs one system
// call instead of two. Where the kernel gives no ring (too old, refused by a filter, out of descriptors) or the
// caller wants none, it waits in poll as before: Ready() tells.
class ReceiveRing {
public:
    // A ring for the calling thread alone, when `wanted`: only it may call Receive.
    explicit ReceiveRing(bool wanted);
    ~ReceiveRing();
    ReceiveRing(const ReceiveRing&) = delete;
    ReceiveRing& operator=(const ReceiveRing&) = delete;

    bool Ready() const { return ring_ >= 0; }

    // Waits until `fd` has input or its stream ends, then receives up to `size` bytes into `buffer`, as a blocking
    // recv would: the count, 0 at the end of the stream, or -1 with errno set. A failure may leave the receive
    // armed: the ring must then be destroyed before `buffer` is freed.
    ssize_t Receive(int fd, void* buffer, size_t size);

private:
    int ring_ = -1;
    void* rings_ = nullptr;  // the submission and completion rings, one mapping
    size_t ringsSize_ = 0;
    struct io_uring_sqe* entries_ = nullptr;
    size_t entriesSize_ = 0;
    unsigned* submitHead_ = nullptr;
    unsigned* submitTail_ = nullptr;
    unsigned submitMask_ = 0;
    unsigned* submitArray_ = nullptr;
    unsigned* completeHead_ = nullptr;
    unsigned* completeTail_ = nullptr;
    unsigned completeMask_ = 0;
    struct io_uring_cqe* completions_ = nullptr;
};

}  // namespace pal::rpc
