// A file or socket descriptor with one owner: closed when its owner goes, handed on only by moving. And the one
// way a system call on a descriptor is made again when a signal interrupts it.
#pragma once

#include <errno.h>
#include <unistd.h>

namespace pal {

// Calls `call` (a system call that reports failure with a negative result) until a signal no longer interrupts
// it; its last result, with errno as that call left it.
template <typename Call>
auto RetryOnInterrupt(Call call) -> decltype(call()) {
    decltype(call()) result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { Reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(other.Release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    // Gives up ownership without closing.
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    // Closes now, for a caller that reports close's own failure: 0, or the errno. Linux releases the descriptor
    // even when close reports EINTR, so it is never retried, and that is no failure.
    int Close() {
        int fd = Release();
        if (fd < 0 || close(fd) == 0 || errno == EINTR) return 0;
        return errno;
    }

private:
    int fd_ = -1;
};

}  // namespace pal
