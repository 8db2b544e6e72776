// Event tracing, consumer side: a trace session's files, its control of providers and the events it receives.
//
// A session named N owns three files in the sessions directory: N.lost, the lost-events counter that providers
// raise and whose lock marks the session as alive; N.sock, where providers connect; N.ctl, the providers it
// enables. A session that died leaves them behind, unlocked; the next session of that name replaces them.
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
#include <mutex>

#include <openssl/evp.h>

#include "descriptor.h"
#include "etw/wire/wire.h"
#include "internal.h"
#include "pal/host/tracesession.h"

namespace pal {

using namespace etw;

struct TraceSession::State {
    std::string directory;
    std::string name;
    // Declared first, so closed last: it holds the session's lock.
    Descriptor lostFd;
    uint64_t* lostCounter = nullptr;
    Descriptor listenFd;
    std::mutex controlMutex;
    SessionControl control;
    std::vector<Descriptor> connections;
    std::vector<int> readable;  // connections that had messages at the last poll and may have more
    std::deque<TraceEventRecord> pending;
    uint64_t unreadable = 0;  // messages that arrived cut short or malformed
    std::vector<BYTE> buffer;

    ~State() {
        if (!directory.empty()) {
            // The control file goes first, so providers stop before the socket disappears.
            unlink(SessionFile(directory, name, kControlSuffix).c_str());
            unlink(SessionFile(directory, name, kSocketSuffix).c_str());
            if (lostFd.Valid()) unlink(SessionFile(directory, name, kLostSuffix).c_str());
        }
        if (lostCounter != nullptr) munmap(lostCounter, sizeof *lostCounter);
    }
};

namespace {

// Opens and locks the session's counter file; the lock is what makes the name taken.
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

bool ParseWireEvent(const BYTE* bytes, size_t size, TraceEventRecord* event) {
    WireEventHeader header;
    if (size < sizeof header) return false;
    memcpy(&header, bytes, sizeof header);
    if (header.magic != kWireMagic || header.headerSize < sizeof header || header.headerSize > size ||
        header.dataCount > kMaxDataDescriptors) {
        return false;
    }
    TraceEventRecord parsed;
    parsed.timestampNs = header.timestampNs;
    parsed.processId = header.processId;
    parsed.threadId = header.threadId;
    parsed.provider = header.provider;
    parsed.descriptor = header.descriptor;
    size_t offset = header.headerSize;
    for (unsigned i = 0; i < header.dataCount; ++i) {
        WireDataHeader data;
        if (size - offset < sizeof data) return false;
        memcpy(&data, bytes + offset, sizeof data);
        offset += sizeof data;
        if (size - offset < data.size) return false;
        TraceEventData item;
        item.type = data.type;
        item.bytes.assign(bytes + offset, bytes + offset + data.size);
        offset += data.size;
        parsed.data.push_back(std::move(item));
    }
    if (offset != size) return false;
    *event = std::move(parsed);
    return true;
}

// UTF-8 to UTF-16 code units; a malformed sequence becomes U+FFFD.
std::u16string Utf16FromUtf8(const std::string& text) {
    std::u16string result;
    for (size_t i = 0; i < text.size();) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        uint32_t point = 0xFFFD;
        size_t length = 1;
        if (lead < 0x80) {
            point = lead;
        } else if ((lead & 0xE0) == 0xC0 || (lead & 0xF0) == 0xE0 || (lead & 0xF8) == 0xF0) {
            length = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
            uint32_t value = lead & (0x7F >> length);
            bool valid = i + length <= text.size();
            for (size_t k = 1; valid && k < length; ++k) {
                unsigned char next = static_cast<unsigned char>(text[i + k]);
                valid = (next & 0xC0) == 0x80;
                value = (value << 6) | (next & 0x3F);
            }
            const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
            if (valid && value >= minimum[length] && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF)) {
                point = value;
            } else {
                length = 1;
            }
        }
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
    std::string lostPath = SessionFile(directory, name, kLostSuffix);
    std::string socketPath = SessionFile(directory, name, kSocketSuffix);
    sockaddr_un address;
    socklen_t addressLength;
    if (!SocketAddress(socketPath, &address, &addressLength)) {
        *error = "session socket path too long: " + socketPath;
        return nullptr;
    }
    state->lostFd = LockSessionName(lostPath, error);
    if (!state->lostFd.Valid()) return nullptr;
    // From here on the files are ours; the destructor removes whatever was made.
    state->directory = directory;
    if (ftruncate(state->lostFd.Get(), 0) != 0 || ftruncate(state->lostFd.Get(), sizeof(uint64_t)) != 0) {
        *error = "cannot reset " + lostPath + ": " + strerror(errno);
        return nullptr;
    }
    void* mapped = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, state->lostFd.Get(), 0);
    if (mapped == MAP_FAILED) {
        *error = "cannot map " + lostPath + ": " + strerror(errno);
        return nullptr;
    }
    state->lostCounter = static_cast<uint64_t*>(mapped);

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
    state->control.instance = std::to_string(getpid()) + "." + std::to_string(WallClockNs());
    state->control.generation = 1;
    if (!WriteControlFile(directory, name, state->control, error)) return nullptr;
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

// Makes `next` the session's control, under a new generation, once providers can read it. The caller holds
// the control mutex.
bool Publish(TraceSession::State& state, SessionControl next) {
    ++next.generation;
    std::string error;
    if (!WriteControlFile(state.directory, state.name, next, &error)) return false;
    state.control = std::move(next);
    return true;
}

}  // namespace

bool TraceSession::EnableProvider(const GUID& provider, UCHAR level, ULONGLONG matchAnyKeyword,
                                  ULONGLONG matchAllKeyword) {
    std::lock_guard<std::mutex> lock(state_->controlMutex);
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
    std::lock_guard<std::mutex> lock(state_->controlMutex);
    SessionControl next = state_->control;
    auto removed = std::remove_if(next.providers.begin(), next.providers.end(),
                                  [&](const SessionProvider& existing) { return SameGuid(existing.provider, provider); });
    if (removed == next.providers.end()) return false;
    next.providers.erase(removed, next.providers.end());
    return Publish(*state_, std::move(next));
}

bool TraceSession::CaptureState(const GUID& provider) {
    std::lock_guard<std::mutex> lock(state_->controlMutex);
    SessionControl next = state_->control;
    SessionProvider* entry = FindProvider(next, provider);
    if (entry == nullptr) return false;
    ++entry->captureCount;
    return Publish(*state_, std::move(next));
}

// One message from each readable connection, in turn, which keeps several providers interleaved as they arrive.
// A connection without one leaves the readable list; one that ended is closed.
void ReadRound(TraceSession::State& state) {
    std::vector<int> stillReadable;
    std::vector<int> closed;
    for (int connection : state.readable) {
        iovec part{state.buffer.data(), state.buffer.size()};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        ssize_t got = recvmsg(connection, &message, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got < 0 && errno == EINTR) {
            stillReadable.push_back(connection);
            continue;
        }
        if (got <= 0) {
            closed.push_back(connection);
            continue;
        }
        stillReadable.push_back(connection);
        TraceEventRecord record;
        if ((message.msg_flags & MSG_TRUNC) == 0 &&
            ParseWireEvent(state.buffer.data(), static_cast<size_t>(got), &record)) {
            state.pending.push_back(std::move(record));
        } else {
            ++state.unreadable;
        }
    }
    state.readable.swap(stillReadable);
    for (int connection : closed) {
        state.connections.erase(std::remove_if(state.connections.begin(), state.connections.end(),
                                               [&](const Descriptor& open) { return open.Get() == connection; }),
                                state.connections.end());
    }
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
            for (const Descriptor& connection : state.connections) waits.push_back({connection.Get(), POLLIN, 0});
            int ready = poll(waits.data(), waits.size(), wait);
            if (ready <= 0) return false;
            if (waits[0].revents & POLLIN) {
                int listening = state.listenFd.Get();
                int accepted;
                while ((accepted = accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                    state.connections.emplace_back(accepted);
                }
            }
            for (size_t i = 1; i < waits.size(); ++i) {
                if (waits[i].revents != 0) state.readable.push_back(waits[i].fd);
            }
        }
        ReadRound(state);
        if (state.pending.empty() && timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
    }
}

uint64_t TraceSession::LostEvents() const {
    return __atomic_load_n(state_->lostCounter, __ATOMIC_RELAXED) + state_->unreadable;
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
