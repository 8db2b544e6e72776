// The transport's framing, shared by the client channel and the listener: the ncalrpc directory, endpoint socket
// paths, and PDUs read and written over Unix stream sockets.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "internal.h"
#include "rpc/wire/wire.h"

namespace pal::rpc {

const SyntaxId kNdr20Syntax = {{0x8a885d04, 0x1ceb, 0x11c9, {0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60}}, 2, 0};
const SyntaxId kNdr64Syntax = {{0x71710533, 0xbeba, 0x4937, {0x83, 0x19, 0xb5, 0xdb, 0xef, 0x9c, 0xcc, 0x36}}, 1, 0};

namespace {

constexpr const char kSystemDirectory[] = "/run/agent-rpc";

bool IsDirectory(const char* path) {
    struct stat status;
    return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

bool IsPrivateDirectory(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
           (status.st_mode & 0077) == 0;
}

std::string PerUserDirectory() {
    const char* runtime = Setting("XDG_RUNTIME_DIR", nullptr);
    if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/agent-rpc";
    return "/tmp/agent-rpc-" + std::to_string(geteuid());
}

}  // namespace

std::string NcalrpcDirectory(bool forListening, std::string* error) {
    if (const char* configured = Setting("PAL_NCALRPC_DIR", nullptr); configured != nullptr) {
        std::string path(configured);
        if (forListening && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = "cannot create " + path + ": " + strerror(errno);
            return {};
        }
        if (forListening && !IsDirectory(path.c_str())) {
            *error = path + " is not a directory";
            return {};
        }
        return path;
    }
    if (IsDirectory(kSystemDirectory) && access(kSystemDirectory, forListening ? W_OK | X_OK : X_OK) == 0) {
        return kSystemDirectory;
    }
    if (forListening && geteuid() == 0 && mkdir(kSystemDirectory, 0755) == 0) return kSystemDirectory;
    std::string path = PerUserDirectory();
    if (forListening && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot create " + path + ": " + strerror(errno);
        return {};
    }
    struct stat status;
    bool exists = lstat(path.c_str(), &status) == 0;
    if ((forListening || exists) && !IsPrivateDirectory(path)) {
        *error = path + " is not a private directory of this user";
        return {};
    }
    return path;
}

RPC_STATUS EndpointSocketPath(const std::string& directory, const std::string& endpoint, std::string* path) {
    if (endpoint.empty() || endpoint == "." || endpoint == ".." || endpoint.find('/') != std::string::npos ||
        endpoint.find('\0') != std::string::npos) {
        return RPC_S_INVALID_ENDPOINT_FORMAT;
    }
    std::string full = directory + "/" + endpoint;
    if (full.size() >= sizeof(sockaddr_un::sun_path)) return RPC_S_INVALID_ENDPOINT_FORMAT;
    *path = std::move(full);
    return RPC_S_OK;
}

namespace {
constexpr size_t kReadAhead = 64 * 1024;
}  // namespace

size_t PduReader::Fill(int fd, size_t needed, Deadline deadline, bool* timedOut) {
    if (end_ - begin_ >= needed) return end_ - begin_;
    if (begin_ > 0) {
        std::copy(buffer_.begin() + static_cast<ptrdiff_t>(begin_), buffer_.begin() + static_cast<ptrdiff_t>(end_),
                  buffer_.begin());
        end_ -= begin_;
        begin_ = 0;
    }
    if (buffer_.size() < std::max(needed, kReadAhead)) buffer_.resize(std::max(needed, kReadAhead));
    while (end_ < needed) {
        ssize_t got = recv(fd, buffer_.data() + end_, buffer_.size() - end_, 0);
        if (got > 0) {
            end_ += static_cast<size_t>(got);
            // A peer that sends a PDU a few bytes at a time does not stretch the wait past the deadline.
            if (end_ < needed && deadline != kNoDeadline && std::chrono::steady_clock::now() >= deadline) {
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
    return end_;
}

IoResult PduReader::Read(int fd, size_t maxFragment, std::vector<uint8_t>* pdu, pdu::Header* header,
                         Deadline deadline) {
    pdu::PduView view(nullptr, 0);
    IoResult result = Next(fd, maxFragment, &view, header, deadline);
    if (result == IoResult::Ok) pdu->assign(view.data, view.data + view.size);
    return result;
}

IoResult PduReader::Next(int fd, size_t maxFragment, pdu::PduView* pdu, pdu::Header* header, Deadline deadline) {
    bool timedOut = false;
    size_t got = Fill(fd, pdu::kHeaderSize, deadline, &timedOut);
    if (got < pdu::kHeaderSize && timedOut) return IoResult::TimedOut;
    if (got == 0) return IoResult::Closed;
    if (got < pdu::kHeaderSize) return IoResult::Failed;
    const uint8_t* head = buffer_.data() + begin_;
    if (!pdu::DecodeHeader(head, pdu::kHeaderSize, header) || header->fragLength > maxFragment) {
        return IoResult::Malformed;
    }
    if (Fill(fd, header->fragLength, deadline, &timedOut) < header->fragLength) {
        return timedOut ? IoResult::TimedOut : IoResult::Failed;
    }
    *pdu = pdu::PduView(buffer_.data() + begin_, header->fragLength);
    begin_ += header->fragLength;
    return IoResult::Ok;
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
        ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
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

}  // namespace pal::rpc
