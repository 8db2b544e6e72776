// Event tracing, consumer side: a trace session's files, its control of providers and the events it receives.
//
// A session named N owns three files in the sessions directory: N.lock, whose lock marks the session as alive;
// N.sock, where providers connect; N.ctl, the providers it enables. A session that died leaves them behind,
// unlocked; the next session of that name replaces them. Each provider counts the events it drops for the session
// in memory of its own, which it hands over on connecting: nothing shared can be cut from under either side.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>

#include <openssl/evp.h>

#include "descriptor.h"
#include "etw/wire/wire.h"
#include "internal.h"
#include "mutex.h"
#include "pal/host/tracelogging.h"
#include "pal/host/tracesession.h"

namespace pal {

using namespace etw;

// One provider's connection, with the lost-events counter it handed over (mapped read-only), if any yet.
struct ProviderConnection {
    Descriptor fd;
    const uint64_t* lost = nullptr;
};

struct TraceSession::State {
    std::string directory;
    std::string name;
    // Declared first, so closed last: it holds the session's name.
    Descriptor lockFd;
    Descriptor listenFd;
    pal::Mutex controlMutex;
    SessionControl control GUARDED_BY(controlMutex);
    // LostEvents may run beside the reader; this guards the connections and the counts.
    pal::Mutex connectionMutex;
    std::vector<ProviderConnection> connections GUARDED_BY(connectionMutex);
    uint64_t lostByClosed GUARDED_BY(connectionMutex) = 0;  // what the counters of closed connections held at the end
    uint64_t unreadable GUARDED_BY(connectionMutex) = 0;    // messages that arrived cut short or malformed
    std::vector<int> readable;  // connections that had messages at the last poll and may have more; reader only
    std::deque<TraceEventRecord> pending;
    std::vector<BYTE> buffer;

    ~State() {
        if (!directory.empty()) {
            // The control file goes first, so providers stop before the socket disappears.
            unlink(SessionFile(directory, name, kControlSuffix).c_str());
            unlink(SessionFile(directory, name, kSocketSuffix).c_str());
            if (lockFd.Valid()) unlink(SessionFile(directory, name, kLockSuffix).c_str());
        }
        for (ProviderConnection& connection : connections) {
            if (connection.lost != nullptr) munmap(const_cast<uint64_t*>(connection.lost), kLostCounterBytes);
        }
    }
};

namespace {

// Opens and locks the session's lock file; the lock is what makes the name taken.
Descriptor LockSessionName(const std::string& path, std::string* error) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        Descriptor fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd.Valid()) {
            *error = "cannot open " + path + ": " + strerror(errno);
            return Descriptor();
        }
        if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
            *error = errno == EWOULDBLOCK ? "a trace session of that name is already running"
                                          : "cannot lock " + path + ": " + strerror(errno);
            return Descriptor();
        }
        // The previous owner may have removed the file between our open and our lock: lock the file in place.
        struct stat opened, current;
        if (fstat(fd.Get(), &opened) == 0 && stat(path.c_str(), &current) == 0 && opened.st_ino == current.st_ino &&
            opened.st_dev == current.st_dev) {
            return fd;
        }
    }
    *error = "cannot lock " + path + ": the file keeps changing";
    return Descriptor();
}

uint64_t WallClockNs() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// UTF-8 to UTF-16 code units; a malformed sequence becomes U+FFFD.
std::u16string Utf16FromUtf8(const std::string& text) {
    std::u16string result;
    for (size_t i = 0; i < text.size();) {
        size_t length = 0;
        int32_t read = ReadUtf8(text.data() + i, text.size() - i, &length);
        uint32_t point = read < 0 ? 0xFFFD : static_cast<uint32_t>(read);
        i += length;
        if (point >= 0x10000) {
            point -= 0x10000;
            result.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
            result.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
        } else {
            result.push_back(static_cast<char16_t>(point));
        }
    }
    return result;
}

}  // namespace

TraceSession::TraceSession(std::unique_ptr<State> state) : state_(std::move(state)) {}

TraceSession::~TraceSession() = default;

std::unique_ptr<TraceSession> TraceSession::Start(const std::string& name, std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    if (!ValidSessionName(name)) {
        *error = "invalid session name '" + name + "': use letters, digits, '.', '_' and '-', at most 64";
        return nullptr;
    }
    std::string directory = SessionsDirectory(error);
    if (directory.empty()) return nullptr;

    auto state = std::make_unique<State>();
    state->name = name;
    std::string lockPath = SessionFile(directory, name, kLockSuffix);
    std::string socketPath = SessionFile(directory, name, kSocketSuffix);
    sockaddr_un address;
    socklen_t addressLength;
    if (!SocketAddress(socketPath, &address, &addressLength)) {
        *error = "session socket path too long: " + socketPath;
        return nullptr;
    }
    state->lockFd = LockSessionName(lockPath, error);
    if (!state->lockFd.Valid()) return nullptr;
    // From here on the files are ours; the destructor removes whatever was made.
    state->directory = directory;

    // Leftovers of a session of this name that died.
    unlink(SessionFile(directory, name, kControlSuffix).c_str());
    unlink(socketPath.c_str());
    state->listenFd.Reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!state->listenFd.Valid() ||
        bind(state->listenFd.Get(), reinterpret_cast<sockaddr*>(&address), addressLength) != 0 ||
        listen(state->listenFd.Get(), SOMAXCONN) != 0) {
        *error = "cannot listen on " + socketPath + ": " + strerror(errno);
        return nullptr;
    }
    if (!ShareSessionFile(directory, socketPath, 0666, error)) return nullptr;
    {
        pal::MutexLock lock(state->controlMutex);
        state->control.instance = std::to_string(getpid()) + "." + std::to_string(WallClockNs());
        state->control.generation = 1;
        if (!WriteControlFile(directory, name, state->control, error)) return nullptr;
    }
    state->buffer.resize(kMaxWireMessage + 1);
    return std::unique_ptr<TraceSession>(new TraceSession(std::move(state)));
}

namespace {

SessionProvider* FindProvider(SessionControl& control, const GUID& provider) {
    for (SessionProvider& existing : control.providers) {
        if (SameGuid(existing.provider, provider)) return &existing;
    }
    return nullptr;
}

// Makes `next` the session's control, under a new generation, once providers can read it.
bool Publish(TraceSession::State& state, SessionControl next) REQUIRES(state.controlMutex) {
    ++next.generation;
    std::string error;
    if (!WriteControlFile(state.directory, state.name, next, &error)) return false;
    state.control = std::move(next);
    return true;
}

}  // namespace

bool TraceSession::EnableProvider(const GUID& provider, UCHAR level, ULONGLONG matchAnyKeyword,
                                  ULONGLONG matchAllKeyword) {
    pal::MutexLock lock(state_->controlMutex);
    SessionControl next = state_->control;
    SessionProvider* entry = FindProvider(next, provider);
    if (entry == nullptr) {
        next.providers.push_back(SessionProvider{});
        entry = &next.providers.back();
        entry->provider = provider;
    }
    entry->level = level;
    entry->matchAny = matchAnyKeyword;
    entry->matchAll = matchAllKeyword;
    return Publish(*state_, std::move(next));
}

bool TraceSession::DisableProvider(const GUID& provider) {
    pal::MutexLock lock(state_->controlMutex);
    SessionControl next = state_->control;
    auto removed = std::remove_if(next.providers.begin(), next.providers.end(),
                                  [&](const SessionProvider& existing) { return SameGuid(existing.provider, provider); });
    if (removed == next.providers.end()) return false;
    next.providers.erase(removed, next.providers.end());
    return Publish(*state_, std::move(next));
}

bool TraceSession::CaptureState(const GUID& provider) {
    pal::MutexLock lock(state_->controlMutex);
    SessionControl next = state_->control;
    SessionProvider* entry = FindProvider(next, provider);
    if (entry == nullptr) return false;
    ++entry->captureCount;
    return Publish(*state_, std::move(next));
}

namespace {

ProviderConnection* FindConnection(TraceSession::State& state, int fd) REQUIRES(state.connectionMutex) {
    for (ProviderConnection& connection : state.connections) {
        if (connection.fd.Get() == fd) return &connection;
    }
    return nullptr;
}

// A provider's counter, mapped read-only; null unless it is a memfd sealed against shrinking, so that the provider
// cannot truncate it under our reads.
const uint64_t* MapProviderCounter(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size < static_cast<off_t>(kLostCounterBytes)) {
        return nullptr;
    }
    int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & kCounterSeals) != kCounterSeals) return nullptr;
    void* mapped = mmap(nullptr, kLostCounterBytes, PROT_READ, MAP_SHARED, fd, 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<const uint64_t*>(mapped);
}

bool IsCounterMessage(const BYTE* bytes, size_t size) {
    WireCounterHeader header;
    if (size != sizeof header) return false;
    memcpy(&header, bytes, sizeof header);
    return header.magic == kCounterMagic && header.size == kLostCounterBytes;
}

// Takes the counter of a counter message: the first one a connection sends counts, any other is refused.
// Every descriptor that came along is closed.
void AdoptCounter(ProviderConnection& connection, msghdr& message, bool isCounter) {
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr; part = CMSG_NXTHDR(&message, part)) {
        if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) continue;
        size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            memcpy(&fd, CMSG_DATA(part) + i * sizeof(int), sizeof fd);
            Descriptor received(fd);
            if (isCounter && i == 0 && connection.lost == nullptr) connection.lost = MapProviderCounter(received.Get());
        }
    }
}

// Receives one message of `connection` into the buffer; its length, 0 when the peer ended, -1 with errno.
// A counter message is taken here and reported as `*counter`.
ssize_t ReceiveMessage(TraceSession::State& state, ProviderConnection& connection, bool* counter, bool* truncated) {
    iovec part{state.buffer.data(), state.buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = recvmsg(connection.fd.Get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got <= 0) return got;
    *truncated = (message.msg_flags & MSG_TRUNC) != 0;
    *counter = !*truncated && IsCounterMessage(state.buffer.data(), static_cast<size_t>(got));
    AdoptCounter(connection, message, *counter);
    return got;
}

void AcceptConnections(TraceSession::State& state) REQUIRES(state.connectionMutex) {
    int accepted;
    while ((accepted = accept4(state.listenFd.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
        state.connections.push_back(ProviderConnection{Descriptor(accepted), nullptr});
    }
}

// A provider sends its counter first: take it from each new connection that has it waiting, without reading
// any event.
void TakeWaitingCounters(TraceSession::State& state) REQUIRES(state.connectionMutex) {
    for (ProviderConnection& connection : state.connections) {
        if (connection.lost != nullptr) continue;
        BYTE head[sizeof(WireCounterHeader) + 1];
        ssize_t peeked = recv(connection.fd.Get(), head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
        if (peeked <= 0 || !IsCounterMessage(head, static_cast<size_t>(peeked))) continue;
        bool counter = false, truncated = false;
        ReceiveMessage(state, connection, &counter, &truncated);
    }
}

void CloseConnection(TraceSession::State& state, int fd) REQUIRES(state.connectionMutex) {
    auto found = std::find_if(state.connections.begin(), state.connections.end(),
                              [&](const ProviderConnection& connection) { return connection.fd.Get() == fd; });
    if (found == state.connections.end()) return;
    if (found->lost != nullptr) {
        state.lostByClosed += __atomic_load_n(found->lost, __ATOMIC_RELAXED);
        munmap(const_cast<uint64_t*>(found->lost), kLostCounterBytes);
    }
    state.connections.erase(found);  // which closes it
}

}  // namespace

// One message from each readable connection, in turn, which keeps several providers interleaved as they arrive.
// A connection without one leaves the readable list; one that ended is closed.
void ReadRound(TraceSession::State& state) REQUIRES(state.connectionMutex) {
    std::vector<int> stillReadable;
    std::vector<int> closed;
    for (int fd : state.readable) {
        ProviderConnection* connection = FindConnection(state, fd);
        if (connection == nullptr) continue;
        bool counter = false, truncated = false;
        ssize_t got = ReceiveMessage(state, *connection, &counter, &truncated);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got < 0 && errno == EINTR) {
            stillReadable.push_back(fd);
            continue;
        }
        if (got <= 0) {
            closed.push_back(fd);
            continue;
        }
        stillReadable.push_back(fd);
        if (counter) continue;
        TraceEventRecord record;
        if (!truncated && ParseWireEvent(state.buffer.data(), static_cast<size_t>(got), &record)) {
            state.pending.push_back(std::move(record));
        } else {
            ++state.unreadable;
        }
    }
    state.readable.swap(stillReadable);
    for (int fd : closed) CloseConnection(state, fd);
}

bool TraceSession::NextEvent(TraceEventRecord* event, int timeoutMs) {
    State& state = *state_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        if (!state.pending.empty()) {
            *event = std::move(state.pending.front());
            state.pending.pop_front();
            return true;
        }
        // While events keep coming, the connections that had some are read again without a poll in between:
        // a poll per event doubled the reader's system calls, and a reader that falls behind loses events.
        if (state.readable.empty()) {
            int wait = -1;
            if (timeoutMs >= 0) {
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
            }
            std::vector<pollfd> waits;
            waits.push_back({state.listenFd.Get(), POLLIN, 0});
            {
                pal::MutexLock lock(state.connectionMutex);
                for (const ProviderConnection& connection : state.connections) {
                    waits.push_back({connection.fd.Get(), POLLIN, 0});
                }
            }
            int ready = poll(waits.data(), waits.size(), wait);
            if (ready <= 0) return false;
            pal::MutexLock lock(state.connectionMutex);
            if (waits[0].revents & POLLIN) AcceptConnections(state);
            for (size_t i = 1; i < waits.size(); ++i) {
                if (waits[i].revents != 0) state.readable.push_back(waits[i].fd);
            }
        }
        {
            pal::MutexLock lock(state.connectionMutex);
            ReadRound(state);
        }
        if (state.pending.empty() && timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
    }
}

uint64_t TraceSession::LostEvents() const {
    State& state = *state_;
    pal::MutexLock lock(state.connectionMutex);
    // Providers that connected since the last read have counted already.
    AcceptConnections(state);
    TakeWaitingCounters(state);
    uint64_t lost = state.lostByClosed + state.unreadable;
    for (const ProviderConnection& connection : state.connections) {
        if (connection.lost != nullptr) lost += __atomic_load_n(connection.lost, __ATOMIC_RELAXED);
    }
    return lost;
}

GUID ProviderGuidFromName(const std::string& name) {
    static const BYTE kNamespace[16] = {0x48, 0x2C, 0x2D, 0xB2, 0xC3, 0x90, 0x47, 0xC8,
                                        0x87, 0xF8, 0x1A, 0x15, 0xBF, 0xC1, 0x30, 0xFB};
    std::vector<BYTE> input(kNamespace, kNamespace + sizeof kNamespace);
    // The name upper-cased (ASCII letters), as UTF-16 big-endian.
    for (char16_t unit : Utf16FromUtf8(name)) {
        if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - u'a' + u'A');
        input.push_back(static_cast<BYTE>(unit >> 8));
        input.push_back(static_cast<BYTE>(unit & 0xFF));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    GUID guid{};
    if (EVP_Digest(input.data(), input.size(), digest, &digestLength, EVP_sha1(), nullptr) != 1 || digestLength < 16)
        return guid;
    digest[7] = static_cast<unsigned char>((digest[7] & 0x0F) | 0x50);
    memcpy(&guid, digest, sizeof guid);
    return guid;
}

bool ParseGuid(const std::string& text, GUID* guid) { return ParseGuidText(text, guid); }

std::string FormatGuid(const GUID& guid) { return GuidText(guid); }

}  // namespace pal
