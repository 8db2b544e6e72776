// An input as a peer's bytes on a stream socket, for the harnesses whose code under test reads a socket.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

// Both ends of a socket pair: the input written into `writer` (what does not fit in its buffer is left out) and
// that end shut for writing, which the reader sees as the end of the stream. Closed at the end of the scope.
class SocketInput {
public:
    SocketInput(const uint8_t* data, size_t size) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) return;
        reader_ = ends[0];
        writer_ = ends[1];
        int sendBuffer = 1 << 20;
        setsockopt(writer_, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        for (size_t sent = 0; sent < size;) {
            ssize_t put = send(writer_, data + sent, size - sent, MSG_NOSIGNAL);
            if (put <= 0) break;
            sent += static_cast<size_t>(put);
        }
        shutdown(writer_, SHUT_WR);
    }
    ~SocketInput() {
        if (reader_ >= 0) close(reader_);
        if (writer_ >= 0) close(writer_);
    }
    SocketInput(const SocketInput&) = delete;
    SocketInput& operator=(const SocketInput&) = delete;

    // The end to read from; -1 when no socket could be made.
    int Reader() const { return reader_; }

private:
    int reader_ = -1;
    int writer_ = -1;
};
