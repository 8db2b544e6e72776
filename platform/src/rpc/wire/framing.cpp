// The transport's framing, shared by the client channel and the listener: PDUs read and written over Unix stream
// sockets.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "internal.h"
#include "pal/host/descriptor.h"
#include "rpc/wire/framing.h"

namespace pal::rpc {

namespace {
// Room for a largest fragment and the start of the next, so that a message of two fragments, as a 64 KiB call
// makes, usually arrives whole in one recv.
constexpr size_t kReadAhead = 72 * 1024;
}  // namespace

void PduReader::BufferRelease::operator()(uint8_t* buffer) const { free(buffer); }

PduReader::Buffer PduReader::NewBuffer(size_t size, size_t* capacity) {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t rounded = (size + page - 1) / page * page;
    auto* buffer = static_cast<uint8_t*>(aligned_alloc(page, rounded));
    if (buffer == nullptr) throw std::bad_alloc();
    *capacity = rounded;
    return Buffer(buffer);
}

void PduReader::Arrange(size_t room) {
    // What is kept: the stub data being joined, then the unread bytes. The fragment headers read between them
    // are dropped, so that a peer sending empty fragments cannot make the buffer grow.
    const size_t joined = joining_ ? joinEnd_ - joinStart_ : 0;
    const size_t unread = end_ - begin_;
    const size_t needed = joined + unread + room;
    // A message being joined grows the buffer to twice what it needs, so that compacting it again waits until
    // as much has arrived as it moves.
    if (capacity_ < needed || (joining_ && capacity_ < 2 * needed)) {
        size_t capacity = 0;
        Buffer grown = NewBuffer(std::max(kReadAhead, joining_ ? 2 * needed : needed), &capacity);
        if (joined > 0) memcpy(grown.get(), buffer_.get() + joinStart_, joined);
        if (unread > 0) memcpy(grown.get() + joined, buffer_.get() + begin_, unread);
        buffer_ = std::move(grown);
        capacity_ = capacity;
    } else {
        if (joined > 0 && joinStart_ > 0) memmove(buffer_.get(), buffer_.get() + joinStart_, joined);
        if (unread > 0 && begin_ > joined) memmove(buffer_.get() + joined, buffer_.get() + begin_, unread);
    }
    joinStart_ = 0;
    joinEnd_ = joined;
    begin_ = joined;
    end_ = joined + unread;
}

size_t PduReader::Fill(int fd, size_t needed, Deadline deadline, bool* timedOut) {
    if (end_ - begin_ >= needed) return end_ - begin_;
    // The unread bytes move to the front, so that the read ahead has room; a message being joined moves only
    // when the buffer must grow.
    const size_t room = needed - (end_ - begin_);
    if (!joining_ || capacity_ - end_ < room) Arrange(room);
    while (end_ - begin_ < needed) {
        ssize_t got = recv(fd, buffer_.get() + end_, capacity_ - end_, 0);
        if (got > 0) {
            end_ += static_cast<size_t>(got);
            // A peer that sends a PDU a few bytes at a time does not stretch the wait past the deadline.
            if (end_ - begin_ < needed && deadline != kNoDeadline && std::chrono::steady_clock::now() >= deadline) {
                *timedOut = true;
                break;
            }
        } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            *timedOut = true;
            break;
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    return end_ - begin_;
}

uint8_t* PduReader::Room(size_t* size) {
    if (!joining_ || capacity_ == end_) Arrange(1);
    *size = capacity_ - end_;
    return buffer_.get() + end_;
}

IoResult PduReader::Read(int fd, size_t maxFragment, std::vector<uint8_t>* pdu, pdu::Header* header,
                         Deadline deadline) {
    pdu::PduView view(nullptr, 0);
    IoResult result = Next(fd, maxFragment, &view, header, deadline);
    if (result == IoResult::Ok) pdu->assign(view.data, view.data + view.size);
    return result;
}

IoResult PduReader::Next(int fd, size_t maxFragment, pdu::PduView* pdu, pdu::Header* header, Deadline deadline) {
    joining_ = false;
    return NextFragment(fd, maxFragment, pdu, header, deadline);
}

IoResult PduReader::NextFragment(int fd, size_t maxFragment, pdu::PduView* pdu, pdu::Header* header,
                                 Deadline deadline) {
    bool timedOut = false;
    size_t got = Fill(fd, pdu::kHeaderSize, deadline, &timedOut);
    if (got < pdu::kHeaderSize && timedOut) return IoResult::TimedOut;
    if (got == 0) return IoResult::Closed;
    if (got < pdu::kHeaderSize) return IoResult::Failed;
    if (!pdu::DecodeHeader(buffer_.get() + begin_, pdu::kHeaderSize, header) || header->fragLength > maxFragment) {
        return IoResult::Malformed;
    }
    if (Fill(fd, header->fragLength, deadline, &timedOut) < header->fragLength) {
        return timedOut ? IoResult::TimedOut : IoResult::Failed;
    }
    lastPdu_ = begin_;
    *pdu = pdu::PduView(buffer_.get() + begin_, header->fragLength);
    begin_ += header->fragLength;
    return IoResult::Ok;
}

IoResult PduReader::Await(int fd) const {
    if (begin_ != end_) return IoResult::Ok;
    struct pollfd entry = {fd, POLLIN, 0};
    return RetryOnInterrupt([&] { return poll(&entry, 1, -1); }) > 0 ? IoResult::Ok : IoResult::Failed;
}

void PduReader::StartJoin(const uint8_t* stub) {
    joining_ = true;
    joinEnd_ = begin_;
    joinStart_ = std::clamp<size_t>(static_cast<size_t>(stub - buffer_.get()), lastPdu_, begin_);
}

void PduReader::Join(const uint8_t* stub, size_t size) {
    if (!joining_ || size == 0) return;
    // The fragment lies after the stub data joined so far; the two may overlap once moved, never before.
    memmove(buffer_.get() + joinEnd_, stub, size);
    joinEnd_ += size;
}

uint8_t* PduReader::Joined(size_t* size) {
    *size = joining_ ? joinEnd_ - joinStart_ : 0;
    return buffer_.get() + joinStart_;
}

void PduReader::Trim(size_t keep) {
    joining_ = false;
    if (capacity_ <= keep || end_ - begin_ > kReadAhead) return;
    size_t capacity = 0;
    Buffer smaller = NewBuffer(kReadAhead, &capacity);
    memcpy(smaller.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    buffer_ = std::move(smaller);
    capacity_ = capacity;
}

bool WriteAll(int fd, const std::vector<uint8_t>& head, const uint8_t* body, size_t bodySize) {
    struct iovec parts[2] = {{const_cast<uint8_t*>(head.data()), head.size()},
                             {const_cast<uint8_t*>(body), bodySize}};
    return WriteAll(fd, parts, 2);
}

bool WriteAll(int fd, struct iovec* pieces, size_t count) {
    struct msghdr message = {};
    message.msg_iov = pieces;
    message.msg_iovlen = count;
    for (;;) {
        while (message.msg_iovlen > 0 && message.msg_iov[0].iov_len == 0) {
            ++message.msg_iov;
            --message.msg_iovlen;
        }
        if (message.msg_iovlen == 0) return true;
        ssize_t sent = RetryOnInterrupt([&] { return sendmsg(fd, &message, MSG_NOSIGNAL); });
        if (sent < 0) return false;
        for (size_t done = static_cast<size_t>(sent); done > 0;) {
            size_t taken = std::min(done, message.msg_iov[0].iov_len);
            message.msg_iov[0].iov_base = static_cast<uint8_t*>(message.msg_iov[0].iov_base) + taken;
            message.msg_iov[0].iov_len -= taken;
            done -= taken;
            if (message.msg_iov[0].iov_len == 0) {
                ++message.msg_iov;
                --message.msg_iovlen;
            }
        }
    }
}

size_t OutgoingStub::Size() const {
    size_t size = bytes.size();
    for (const Borrowed& array : borrowed) size += array.size;
    return size;
}

void OutgoingStub::Pieces(size_t offset, size_t length, std::vector<struct iovec>* pieces) const {
    const size_t end = offset + length;
    size_t position = 0;  // where the next piece of the stub data starts
    size_t taken = 0;     // bytes of `bytes` before it
    auto add = [&](const uint8_t* data, size_t size) {
        const size_t from = std::max(offset, position);
        const size_t to = std::min(end, position + size);
        if (from < to) pieces->push_back({const_cast<uint8_t*>(data + (from - position)), to - from});
        position += size;
    };
    for (const Borrowed& array : borrowed) {
        add(bytes.data() + taken, array.at - taken);
        taken = array.at;
        add(array.data, array.size);
    }
    add(bytes.data() + taken, bytes.size() - taken);
}

namespace {
// Fragments sent by one system call: at most this many, and no more bytes than a socket buffer holds.
constexpr size_t kFragmentsPerSend = 64;
constexpr size_t kBytesPerSend = 256 * 1024;
}  // namespace

bool SendFragments(int fd, const FragmentHeading& heading, const OutgoingStub& stub, size_t maxFragment,
                   FragmentBuffers* buffers) {
    const bool request = heading.type == pdu::kRequest;
    const size_t headerSize = request ? pdu::kRequestHeaderSize + (heading.object != nullptr ? sizeof(GUID) : 0)
                                      : pdu::kResponseHeaderSize;
    const size_t perFragment = (maxFragment - headerSize) & ~static_cast<size_t>(7);
    const size_t size = stub.Size();
    buffers->headers.resize(kFragmentsPerSend * pdu::kMaxRequestHeaderSize);
    std::vector<struct iovec>& pieces = buffers->pieces;
    size_t offset = 0;
    do {
        pieces.clear();
        size_t batched = 0;
        for (size_t fragment = 0; fragment < kFragmentsPerSend && batched < kBytesPerSend; ++fragment) {
            const size_t chunk = std::min(perFragment, size - offset);
            const uint8_t flags = static_cast<uint8_t>((offset == 0 ? pdu::kFirstFrag : 0) |
                                                       (offset + chunk == size ? pdu::kLastFrag : 0));
            uint8_t* header = buffers->headers.data() + fragment * pdu::kMaxRequestHeaderSize;
            const uint32_t allocHint = static_cast<uint32_t>(size - offset);
            const size_t written =
                request ? pdu::WriteRequestHeader(header, heading.callId, flags, allocHint, heading.contextId,
                                                  heading.opnum, heading.object, chunk)
                        : pdu::WriteResponseHeader(header, heading.callId, flags, allocHint, heading.contextId, chunk);
            pieces.push_back({header, written});
            stub.Pieces(offset, chunk, &pieces);
            offset += chunk;
            batched += written + chunk;
            if (offset == size) break;
        }
        if (!WriteAll(fd, pieces.data(), pieces.size())) return false;
    } while (offset < size);
    return true;
}

}  // namespace pal::rpc
