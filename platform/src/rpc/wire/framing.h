// PDUs over stream sockets: reading them through a buffer, joining a message's fragments, and sending stub data
// in fragments.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include <chrono>
#include <memory>
#include <vector>

#include "rpc/wire/pdu.h"

namespace pal::rpc {

enum class IoResult { Ok, Closed, Failed, Malformed, TimedOut };

using Deadline = std::chrono::steady_clock::time_point;
constexpr Deadline kNoDeadline = Deadline::max();

// Reads the PDUs of one connection through a buffer, so that a header and its body usually arrive in one recv,
// and joins the stub data of a message of several fragments in that buffer.
class PduReader {
public:
    // One PDU of at most `maxFragment` bytes. Closed: end of stream before its first byte. TimedOut: a receive
    // timeout of the socket (SO_RCVTIMEO) ran out, or `deadline` passed while the PDU arrived in pieces.
    IoResult Read(int fd, size_t maxFragment, std::vector<uint8_t>* pdu, pdu::Header* header,
                  Deadline deadline = kNoDeadline);
    // The same, left where it was read: `*pdu` stays valid until the next read.
    IoResult Next(int fd, size_t maxFragment, pdu::PduView* pdu, pdu::Header* header,
                  Deadline deadline = kNoDeadline);
    // Waits until input arrives or the connection ends, without reading; Ok at once when bytes read ahead are
    // waiting. A wait in poll is woken only by input, where one in recv is also woken each time the peer takes
    // in what this end sent, the socket's one wait queue serving both.
    IoResult Await(int fd) const;
    // Nothing read ahead is waiting.
    bool Empty() const { return begin_ == end_; }
    // For a caller that receives the next bytes itself: where they go and how many fit (at least one), and then
    // how many it put there.
    uint8_t* Room(size_t* size);
    void Received(size_t count) { end_ += count; }

    // A message's stub data joined where it is read, so that a large request or response is not copied once
    // more to be whole. After Next gave its first fragment, StartJoin takes that fragment's stub data (which ends
    // the PDU). NextFragment reads each further PDU like Next, keeping what was joined; Join, given the stub data
    // of the fragment it read, moves that data to follow what was joined so far.
    void StartJoin(const uint8_t* stub);
    IoResult NextFragment(int fd, size_t maxFragment, pdu::PduView* pdu, pdu::Header* header,
                          Deadline deadline = kNoDeadline);
    void Join(const uint8_t* stub, size_t size);
    // The stub data joined: valid, and the reader's own to change, until the next read.
    uint8_t* Joined(size_t* size);

    // Gives back a buffer that a large message made grow past `keep` bytes; what was read ahead stays.
    void Trim(size_t keep);

private:
    // Buffers at least `needed` bytes; the count buffered when the stream ends, fails or times out first.
    size_t Fill(int fd, size_t needed, Deadline deadline, bool* timedOut);
    // Moves what is kept (the stub data being joined, then the unread bytes) to the front, into a larger buffer
    // when that leaves less than `room` bytes after it.
    void Arrange(size_t room);

    struct BufferRelease {
        void operator()(uint8_t* buffer) const;
    };
    using Buffer = std::unique_ptr<uint8_t[], BufferRelease>;
    // A buffer on a page boundary, of at least `size` bytes, the count in `*capacity`.
    static Buffer NewBuffer(size_t size, size_t* capacity);

    // On a page boundary, as a received message starts in the kernel's pages: the kernel copies into memory less
    // than 32 bytes past that about three times slower (its stores and loads alias), and a heap block lands there
    // by chance. Not zeroed: only what was received is read.
    Buffer buffer_;
    size_t capacity_ = 0;
    size_t begin_ = 0;
    size_t end_ = 0;
    size_t lastPdu_ = 0;  // where the PDU last read begins
    bool joining_ = false;
    size_t joinStart_ = 0;  // the joined stub data
    size_t joinEnd_ = 0;
};
// Writes all of `head`, then all of `body`, without SIGPIPE for a peer that went away.
bool WriteAll(int fd, const std::vector<uint8_t>& head, const uint8_t* body = nullptr, size_t bodySize = 0);
// The same for `count` pieces in order; the pieces are used up as they are sent.
bool WriteAll(int fd, struct iovec* pieces, size_t count);

// Stub data as it is sent: the bytes marshalled, and between them byte arrays large enough to be sent from where
// the caller's arguments or the server's values hold them rather than copied first.
struct OutgoingStub {
    struct Borrowed {
        size_t at;  // follows bytes[0, at)
        const uint8_t* data;
        size_t size;
    };
    std::vector<uint8_t> bytes;
    std::vector<Borrowed> borrowed;  // in order

    size_t Size() const;
    // Appends the pieces that hold the stub data's bytes [offset, offset + length), in order.
    void Pieces(size_t offset, size_t length, std::vector<struct iovec>* pieces) const;
};

// What heads each fragment of a request or a response.
struct FragmentHeading {
    uint8_t type;    // pdu::kRequest or pdu::kResponse
    uint32_t callId;
    uint16_t contextId;
    uint16_t opnum = 0;            // of a request
    const GUID* object = nullptr;  // of a request: its object UUID, if it has one
};

// Kept with a connection from call to call, so that sending allocates nothing.
struct FragmentBuffers {
    std::vector<uint8_t> headers;
    std::vector<struct iovec> pieces;
};

// Sends stub data in fragments of at most `maxFragment` bytes, several fragments to a system call, the stub data
// of each but the last a multiple of 8 bytes so that alignment survives reassembly.
bool SendFragments(int fd, const FragmentHeading& heading, const OutgoingStub& stub, size_t maxFragment,
                   FragmentBuffers* buffers);

}  // namespace pal::rpc
