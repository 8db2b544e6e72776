// Event tracing, consumer side: a trace session's files, its control of providers and the events it receives.
//
// A session named N owns three files in the sessions directory: N.lock, whose lock marks the session as alive;
// N.sock, where providers connect; N.ctl, the providers it enables. A session that died leaves them behind,
// unlocked; the next session of that name replaces them. Each provider hands over memory of its own on connecting:
// a ring that it writes events into and the count of the events it dropped for the session. Nothing shared can be
// cut from under either side, and every position the provider wrote is checked before it is used.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>

#include <openssl/evp.h>

#include "pal/host/descriptor.h"
#include "etw/wire/wire.h"
#include "internal.h"
#include "mutex.h"
#include "pal/host/tracelogging.h"
#include "pal/host/tracesession.h"

namespace pal {

using namespace etw;

// One provider's connection, with the memory it handed over, if any yet: a lost-events counter (mapped read-only),
// or a ring that starts with one (mapped for writing, as the reader's position and its sleep lie there too).
struct ProviderConnection {
    Descriptor fd;
    const uint64_t* lost = nullptr;
    size_t mappedBytes = 0;
    RingLayout* ring = nullptr;
    size_t capacity = 0;   // of the ring, as the provider made it: the session's choice when it is an honest one
    uint64_t read = 0;     // the reader's own position, never read back from the shared one
    uint64_t writtenSeen = 0;  // the provider's position when last looked at: events up to there need no look
    uint64_t readPublished = 0;  // the reader's position as last stored where the provider sees it
    bool corrupt = false;  // the provider wrote positions or sizes no honest one would; the connection goes
    // Who connected, as the system saw it at connect(); pid 0 when that process is not visible from here.
    pid_t peerPid = 0;
    uid_t peerUid = 0;
    std::chrono::steady_clock::time_point acceptedAt;
    uint32_t lastThread = 0;        // the thread id last found to belong to the peer
    std::vector<uint32_t> threads;  // thread ids found to belong to it
    bool refusedNoted = false;      // a notice already says that it names other writers

    bool SetUp() const { return lost != nullptr; }

    const BYTE* Events() const { return reinterpret_cast<const BYTE*>(ring) + kRingHeaderBytes; }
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
    uint64_t unreadable GUARDED_BY(connectionMutex) = 0;    // messages cut short, malformed or refused
    // Out of descriptors: connections wait in the queue until then instead of being retried in a spin.
    std::chrono::steady_clock::time_point acceptPausedUntil GUARDED_BY(connectionMutex);
    std::deque<std::string> notices GUARDED_BY(connectionMutex);
    std::vector<int> readable;  // connections that had messages at the last poll and may have more; reader only
    size_t nextRing = 0;        // where the reader's next turn over the rings starts; reader only
    bool flooded = false;       // the last look found events pouring in; reader only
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
            if (connection.lost != nullptr) munmap(const_cast<uint64_t*>(connection.lost), connection.mappedBytes);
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

// A crowd of connections must not run the session out of descriptors while the system allows more.
void RaiseDescriptorLimit() {
    static const bool raised = [] {
        rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return false;
        limit.rlim_cur = limit.rlim_max;
        return setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }();
    (void)raised;
}

// The sessions of this user that run in the directory, other than one named `name`: their lock files are held.
size_t RunningSessionsOfThisUser(const std::string& directory, const std::string& name) {
    size_t running = 0;
    for (const NamedSession& session : ReadSessions(directory)) {
        if (session.name == name || session.owner != geteuid()) continue;
        Descriptor lock(open(SessionFile(directory, session.name, kLockSuffix).c_str(),
                             O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (lock.Valid() && flock(lock.Get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) ++running;
    }
    return running;
}

}  // namespace

TraceSession::TraceSession(std::unique_ptr<State> state) : state_(std::move(state)) {}

TraceSession::~TraceSession() = default;

std::string TraceBufferSizeProblem(uint64_t bytes) {
    if (ValidRingCapacity(bytes)) return {};
    const std::string size = std::to_string(bytes) + " bytes";
    if (bytes < kMinTraceBufferBytes) {
        return "a buffer of " + size + " is smaller than " + std::to_string(kMinTraceBufferBytes >> 10) +
               " KiB, the least that holds the largest event";
    }
    if (bytes > kMaxTraceBufferBytes) {
        return "a buffer of " + size + " is larger than " + std::to_string(kMaxTraceBufferBytes >> 20) +
               " MiB, the most a session may ask of each traced process";
    }
    return "a buffer of " + size + " is not a power of two (such as 1 MiB, 4 MiB or 16 MiB)";
}

std::unique_ptr<TraceSession> TraceSession::Start(const std::string& name, std::string* error, size_t bufferBytes) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    std::string directory = SessionsDirectory(error);
    if (directory.empty()) return nullptr;
    return StartIn(directory, name, bufferBytes, error);
}

std::unique_ptr<TraceSession> TraceSession::StartForThisProcess(const std::string& name, std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    std::string directory = ProcessSessionsDirectory(error);
    if (directory.empty()) {
        if (error->empty()) *error = "PAL_TRACE_PROCESS_SESSIONS_DIR is not set";
        return nullptr;
    }
    return StartIn(directory, name, kDefaultTraceBufferBytes, error);
}

std::unique_ptr<TraceSession> TraceSession::StartIn(const std::string& directory, const std::string& name,
                                                    size_t bufferBytes, std::string* error) {
    if (!ValidSessionName(name)) {
        *error = "invalid session name '" + name + "': use letters, digits, '.', '_' and '-', at most 64";
        return nullptr;
    }
    if (std::string problem = TraceBufferSizeProblem(bufferBytes); !problem.empty()) {
        *error = problem;
        return nullptr;
    }
    if (RunningSessionsOfThisUser(directory, name) >= kMaxSessionsPerUser) {
        *error = "this user already runs " + std::to_string(kMaxSessionsPerUser) + " trace sessions in " +
                 directory + ", the most one user may run at a time";
        return nullptr;
    }
    RaiseDescriptorLimit();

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
        state->control.ringCapacity = bufferBytes;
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

// The live sessions other than this one that enable `provider`.
size_t OtherSessionsEnabling(const TraceSession::State& state, const GUID& provider) {
    size_t enabling = 0;
    for (const NamedSession& session : ReadSessions(state.directory)) {
        if (session.name == state.name) continue;
        bool enables = std::any_of(session.control.providers.begin(), session.control.providers.end(),
                                   [&](const SessionProvider& entry) { return SameGuid(entry.provider, provider); });
        if (enables && SessionListens(state.directory, session.name)) ++enabling;
    }
    return enabling;
}

}  // namespace

bool TraceSession::EnableProvider(const GUID& provider, UCHAR level, ULONGLONG matchAnyKeyword,
                                  ULONGLONG matchAllKeyword, std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    pal::MutexLock lock(state_->controlMutex);
    SessionControl next = state_->control;
    SessionProvider* entry = FindProvider(next, provider);
    if (entry == nullptr) {
        if (OtherSessionsEnabling(*state_, provider) >= kMaxSessionsPerProvider) {
            *error = std::to_string(kMaxSessionsPerProvider) + " trace sessions already enable provider {" +
                     GuidText(provider) + "}, the most one provider serves at a time";
            return false;
        }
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

// A provider's memory of `bytes`; null unless it is a memfd sealed against shrinking, so that the provider cannot
// truncate it under our reads. A ring is mapped for writing, a lone counter only for reading.
void* MapProviderMemory(int fd, size_t bytes) {
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < static_cast<off_t>(bytes)) {
        return nullptr;
    }
    int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & kCounterSeals) != kCounterSeals) return nullptr;
    int protection = bytes > kLostCounterBytes ? PROT_READ | PROT_WRITE : PROT_READ;
    void* mapped = mmap(nullptr, bytes, protection, MAP_SHARED, fd, 0);
    return mapped == MAP_FAILED ? nullptr : mapped;
}

// The memory size a counter message announces, or 0 when it is none.
size_t CounterMessageBytes(const BYTE* bytes, size_t size) {
    WireCounterHeader header;
    if (size != sizeof header) return 0;
    memcpy(&header, bytes, sizeof header);
    if (header.magic != kCounterMagic) return 0;
    // Any capacity within the bounds: a provider built before sessions chose one makes the default.
    bool ring = header.size > kRingHeaderBytes && ValidRingCapacity(header.size - kRingHeaderBytes);
    return header.size == kLostCounterBytes || ring ? header.size : 0;
}

bool IsCounterMessage(const BYTE* bytes, size_t size) { return CounterMessageBytes(bytes, size) != 0; }

bool IsWakeMessage(const BYTE* bytes, size_t size) {
    uint32_t magic;
    if (size != sizeof magic) return false;
    memcpy(&magic, bytes, sizeof magic);
    return magic == kWakeMagic;
}

// Takes the memory of a counter message: the first one a connection sends counts, any other is refused.
// Every descriptor that came along is closed.
void AdoptCounter(ProviderConnection& connection, msghdr& message, size_t memoryBytes) {
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr; part = CMSG_NXTHDR(&message, part)) {
        if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) continue;
        size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            memcpy(&fd, CMSG_DATA(part) + i * sizeof(int), sizeof fd);
            Descriptor received(fd);
            if (memoryBytes != 0 && i == 0 && connection.lost == nullptr) {
                if (void* mapped = MapProviderMemory(received.Get(), memoryBytes)) {
                    connection.mappedBytes = memoryBytes;
                    connection.lost = static_cast<const uint64_t*>(mapped);
                    if (memoryBytes > kLostCounterBytes) {
                        connection.ring = static_cast<RingLayout*>(mapped);
                        connection.capacity = memoryBytes - kRingHeaderBytes;
                    }
                }
            }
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
    size_t memoryBytes = *truncated ? 0 : CounterMessageBytes(state.buffer.data(), static_cast<size_t>(got));
    *counter = memoryBytes != 0 || (!*truncated && IsWakeMessage(state.buffer.data(), static_cast<size_t>(got)));
    AdoptCounter(connection, message, memoryBytes);
    return got;
}

// A provider hands over its memory right after it connects. A connection that has not done so is one of a crowd
// while it waits: each user may keep only so many of those, and each one only so long; a user's connections
// altogether are bounded too, so that a crowd from one user leaves room for the providers of the others.
constexpr size_t kMaxWaitingConnectionsPerUser = 64;
constexpr size_t kMaxConnectionsPerUser = 1024;
constexpr auto kSetUpWithin = std::chrono::seconds(2);
// Out of descriptors, the session leaves the queue alone this long before it tries again.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

void TakeCounterIfWaiting(TraceSession::State& state, ProviderConnection& connection);
void CloseConnection(TraceSession::State& state, int fd) REQUIRES(state.connectionMutex);

// Whether it took in any.
bool AcceptConnections(TraceSession::State& state) REQUIRES(state.connectionMutex) {
    bool any = false;
    const auto now = std::chrono::steady_clock::now();
    if (now < state.acceptPausedUntil) return any;
    for (;;) {
        int accepted = accept4(state.listenFd.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (accepted < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                state.acceptPausedUntil = now + kAcceptPause;
            }
            return any;
        }
        ProviderConnection connection;
        connection.fd.Reset(accepted);
        ucred peer{};
        socklen_t peerLength = sizeof peer;
        if (getsockopt(accepted, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0) continue;
        connection.peerPid = peer.pid;
        connection.peerUid = peer.uid;
        connection.acceptedAt = now;
        TakeCounterIfWaiting(state, connection);
        size_t ofUser = 0, waitingOfUser = 0;
        int oldestWaiting = -1;
        for (const ProviderConnection& existing : state.connections) {
            if (existing.peerUid != peer.uid) continue;
            ++ofUser;
            if (existing.SetUp()) continue;
            ++waitingOfUser;
            if (oldestWaiting < 0) oldestWaiting = existing.fd.Get();
        }
        if (ofUser >= kMaxConnectionsPerUser ||
            (!connection.SetUp() && waitingOfUser >= kMaxWaitingConnectionsPerUser)) {
            // Over a bound, the user's oldest waiting connection goes rather than this one: a provider accepted
            // between its connect and the message that follows it is about to hand over its memory.
            if (oldestWaiting < 0) continue;
            CloseConnection(state, oldestWaiting);
        }
        state.connections.push_back(std::move(connection));
        any = true;
    }
}

// How far the reader may get ahead of the position it shows the provider, which looks at it only when short of
// room: the position is stored once per run of events taken, not for each one.
uint64_t ReadPublishBytes(const ProviderConnection& connection) { return connection.capacity / 16; }

// Shows the provider the room the reader made.
void PublishRead(ProviderConnection& connection) {
    if (connection.readPublished == connection.read) return;
    __atomic_store_n(&connection.ring->read, connection.read, __ATOMIC_RELEASE);
    connection.readPublished = connection.read;
}

// Looks at how far the provider wrote, after showing it the room the reader made: the bytes there are to take.
// Connection mutex held.
uint64_t LookAtRing(ProviderConnection& connection) {
    if (connection.ring == nullptr || connection.corrupt) return 0;
    PublishRead(connection);
    connection.writtenSeen = __atomic_load_n(&connection.ring->written, __ATOMIC_ACQUIRE);
    return connection.writtenSeen - connection.read;
}

enum class ThreadOwner { Peer, Other, Unknown };

// Whose thread `tid` is: one of `pid`'s; another process's; or unknown, when no process has it any more (it may
// have ended since it wrote) or the system does not let this user look.
ThreadOwner OwnerOfThread(pid_t pid, uint32_t tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%u", static_cast<int>(pid), tid);
    struct stat status;
    if (stat(path, &status) == 0) return ThreadOwner::Peer;
    snprintf(path, sizeof path, "/proc/%u/status", tid);
    FILE* file = fopen(path, "re");
    if (file == nullptr) return ThreadOwner::Unknown;
    ThreadOwner owner = ThreadOwner::Unknown;
    char line[128];
    while (fgets(line, sizeof line, file) != nullptr) {
        long group = 0;
        if (sscanf(line, "Tgid: %ld", &group) == 1) {
            owner = group == pid ? ThreadOwner::Peer : ThreadOwner::Other;
            break;
        }
    }
    fclose(file);
    return owner;
}

// Whether the writer an event names is the connection's process, and its thread one of that process's. A thread
// whose owner cannot be told is shown as claimed.
bool WriterMatches(ProviderConnection& connection, const TraceEventRecord& event) {
    if (connection.peerPid <= 0) return true;
    if (event.processId != static_cast<uint32_t>(connection.peerPid)) return false;
    const uint32_t tid = event.threadId;
    if (tid == connection.lastThread) return true;
    if (std::find(connection.threads.begin(), connection.threads.end(), tid) == connection.threads.end()) {
        ThreadOwner owner = OwnerOfThread(connection.peerPid, tid);
        if (owner == ThreadOwner::Other) return false;
        if (owner == ThreadOwner::Unknown) return true;
        constexpr size_t kThreadsKept = 64;
        if (connection.threads.size() == kThreadsKept) connection.threads.clear();
        connection.threads.push_back(tid);
    }
    connection.lastThread = tid;
    return true;
}

std::string Writer(const ProviderConnection& connection) {
    return "process " + std::to_string(connection.peerPid) + " (uid " + std::to_string(connection.peerUid) + ")";
}

// Stamps an event with its writer's user, or refuses it, counted, when it names another writer.
bool Admit(TraceSession::State& state, ProviderConnection& connection, TraceEventRecord* event)
    REQUIRES(state.connectionMutex) {
    if (!WriterMatches(connection, *event)) {
        ++state.unreadable;
        if (!connection.refusedNoted) {
            connection.refusedNoted = true;
            state.notices.push_back("refused events of " + Writer(connection) + " that name pid " +
                                    std::to_string(event->processId) + " tid " + std::to_string(event->threadId) +
                                    " as their writer");
        }
        return false;
    }
    event->userId = connection.peerUid;
    return true;
}

void MarkCorrupt(TraceSession::State& state, ProviderConnection& connection) REQUIRES(state.connectionMutex) {
    connection.corrupt = true;
    ++state.unreadable;
    state.notices.push_back("dropped the connection of " + Writer(connection) +
                            ": its ring positions or record sizes do not fit its ring; its lost-event count is kept");
}

// Takes the next event of the connection's ring that the reader saw written when it last looked into `event`;
// false when there is none. Taking events does not look at the provider's position: a reader that looked again
// after each event would pull the ring's lines from the writing provider for every one of them, and the provider
// would wait for that on every event. A size or position that does not fit the ring marks the provider as
// corrupt: what it wrote is no longer believed. Connection mutex held.
bool TakeRingEvent(TraceSession::State& state, ProviderConnection& connection, TraceEventRecord* event) REQUIRES(state.connectionMutex) {
    if (connection.ring == nullptr || connection.corrupt) return false;
    while (connection.read != connection.writtenSeen) {
        const uint64_t available = connection.writtenSeen - connection.read;
        RingRecordHeader record;
        if (available <= connection.capacity && available >= sizeof record) {
            CopyFromRing(connection.Events(), connection.capacity, connection.read, &record, sizeof record);
        }
        if (available > connection.capacity || available < sizeof record || record.size > kMaxWireMessage ||
            RingRecordBytes(record.size) > available) {
            MarkCorrupt(state, connection);
            return false;
        }
        // Copied out first: the provider may write the ring while it is parsed.
        CopyFromRing(connection.Events(), connection.capacity, connection.read + sizeof record, state.buffer.data(),
                     record.size);
        connection.read += RingRecordBytes(record.size);
        if (connection.read - connection.readPublished >= ReadPublishBytes(connection)) PublishRead(connection);
        if (ParseWireEvent(state.buffer.data(), record.size, event)) {
            event->lostBefore = record.droppedBefore;
            if (Admit(state, connection, event)) return true;
            continue;
        }
        ++state.unreadable;
    }
    return false;
}

// The next event of any ring, taking the rings in turn, which keeps several providers interleaved as they arrive.
// Connection mutex held.
bool TakeEventOfAnyRing(TraceSession::State& state, TraceEventRecord* event) REQUIRES(state.connectionMutex) {
    const size_t count = state.connections.size();
    for (size_t i = 0; i < count; ++i) {
        size_t index = (state.nextRing + i) % count;
        if (TakeRingEvent(state, state.connections[index], event)) {
            state.nextRing = index + 1;
            return true;
        }
    }
    return false;
}

// Everything left in the ring of a provider that went. Connection mutex held.
void DrainRing(TraceSession::State& state, ProviderConnection& connection) REQUIRES(state.connectionMutex) {
    TraceEventRecord event;
    LookAtRing(connection);
    while (TakeRingEvent(state, connection, &event)) state.pending.push_back(std::move(event));
}

// Looks at every ring: the bytes there are to take, over all of them.
uint64_t LookAtRings(TraceSession::State& state) REQUIRES(state.connectionMutex) {
    uint64_t waiting = 0;
    for (ProviderConnection& connection : state.connections) waiting += LookAtRing(connection);
    return waiting;
}

// A reader that sleeps as soon as its rings are empty costs each provider a wake-up, a system call, on nearly
// every event while they write steadily: it looks a little longer first, so that sleeping is for quiet times.
// Between looks it waits several microseconds, and then takes what arrived meanwhile as a run: a reader that
// looked at each event as it was written would pull the ring's lines from the writing provider for every one of
// them, and the provider would wait for that on every event. A ring holds far more than a provider writes in the
// gap. Yielding instead of pausing could hand the processor away for a whole time slice on a busy machine.
// While events pour in, a pause of the writers (one that lost its processor) is no quiet time: a reader that slept
// then may take milliseconds to run again once woken, and the rings fill meanwhile. It looks longer then.
bool EventsArriveSoon(TraceSession::State& state) {
    constexpr auto kLookBeforeSleeping = std::chrono::microseconds(50);
    constexpr auto kLookBeforeSleepingInAFlood = std::chrono::milliseconds(2);
    constexpr uint64_t kFloodBytes = 1024;  // found at one look: some 100 MB/s
    constexpr auto kBetweenLooks = std::chrono::microseconds(10);
    const auto start = std::chrono::steady_clock::now();
    const auto lookFor = state.flooded ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             kLookBeforeSleepingInAFlood)
                                       : std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             kLookBeforeSleeping);
    auto now = start;
    do {
        const auto nextLook = now + kBetweenLooks;
        do {
#if defined(__x86_64__) || defined(__i386__)
            for (int i = 0; i < 16; ++i) __builtin_ia32_pause();
#else
            std::this_thread::yield();
#endif
            now = std::chrono::steady_clock::now();
        } while (now < nextLook);
        pal::MutexLock lock(state.connectionMutex);
        if (uint64_t waiting = LookAtRings(state); waiting != 0) {
            state.flooded = waiting >= kFloodBytes;
            return true;
        }
    } while (now - start < lookFor);
    state.flooded = false;
    return false;
}

// How long a reader with rings sleeps at most before it looks at them again.
constexpr int kRingRecheckMs = 20;

// Tells every ring's provider that the reader is about to sleep, then looks once more: true when a ring has events
// after all, and the reader should not sleep. Connection mutex held.
bool AnnounceSleep(TraceSession::State& state) REQUIRES(state.connectionMutex) {
    bool ready = false;
    for (ProviderConnection& connection : state.connections) {
        if (connection.ring == nullptr || connection.corrupt) continue;
        __atomic_store_n(&connection.ring->readerWaiting, 1u, __ATOMIC_RELAXED);
        // The flag before the look at the provider's position. The provider looks at the flag without a fence, so
        // it may still miss it: the reader's periodic recheck in NextEvent covers that.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        connection.writtenSeen = __atomic_load_n(&connection.ring->written, __ATOMIC_ACQUIRE);
        if (connection.writtenSeen != connection.read) {
            __atomic_store_n(&connection.ring->readerWaiting, 0u, __ATOMIC_RELAXED);
            ready = true;
        }
    }
    return ready;
}

// A provider sends its counter first: take it from each new connection that has it waiting, without reading
// any event.
void TakeCounterIfWaiting(TraceSession::State& state, ProviderConnection& connection) {
    if (connection.lost != nullptr) return;
    BYTE head[sizeof(WireCounterHeader) + 1];
    ssize_t peeked = recv(connection.fd.Get(), head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (peeked <= 0 || !IsCounterMessage(head, static_cast<size_t>(peeked))) return;
    bool counter = false, truncated = false;
    ReceiveMessage(state, connection, &counter, &truncated);
}

void TakeWaitingCounters(TraceSession::State& state) REQUIRES(state.connectionMutex) {
    for (ProviderConnection& connection : state.connections) TakeCounterIfWaiting(state, connection);
}

void CloseConnection(TraceSession::State& state, int fd) REQUIRES(state.connectionMutex) {
    auto found = std::find_if(state.connections.begin(), state.connections.end(),
                              [&](const ProviderConnection& connection) { return connection.fd.Get() == fd; });
    if (found == state.connections.end()) return;
    state.readable.erase(std::remove(state.readable.begin(), state.readable.end(), fd), state.readable.end());
    if (found->lost != nullptr) {
        state.lostByClosed += __atomic_load_n(found->lost, __ATOMIC_RELAXED);
        munmap(const_cast<uint64_t*>(found->lost), found->mappedBytes);
    }
    state.connections.erase(found);  // which closes it
}

// Closes the connections of providers that wrote nonsense into their rings, and those that connected but never
// handed over their memory in time. The time of the next such look, if one is due.
std::chrono::steady_clock::time_point DropFailedConnections(TraceSession::State& state)
    REQUIRES(state.connectionMutex) {
    const auto now = std::chrono::steady_clock::now();
    auto nextLook = std::chrono::steady_clock::time_point::max();
    std::vector<int> failed;
    for (const ProviderConnection& connection : state.connections) {
        if (connection.corrupt || (!connection.SetUp() && now - connection.acceptedAt >= kSetUpWithin)) {
            failed.push_back(connection.fd.Get());
        } else if (!connection.SetUp()) {
            nextLook = std::min(nextLook, connection.acceptedAt + kSetUpWithin);
        }
    }
    for (int fd : failed) CloseConnection(state, fd);
    if (now < state.acceptPausedUntil) nextLook = std::min(nextLook, state.acceptPausedUntil);
    return nextLook;
}

}  // namespace

// One message from each readable connection, in turn, which keeps several providers interleaved as they arrive.
// A connection without one leaves the readable list; one that ended is closed. Whether any message or end came.
bool ReadRound(TraceSession::State& state) REQUIRES(state.connectionMutex) {
    bool received = false;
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
        received = true;
        if (got <= 0) {
            // What the provider wrote before it went is still there.
            DrainRing(state, *connection);
            closed.push_back(fd);
            continue;
        }
        stillReadable.push_back(fd);
        if (counter) continue;
        TraceEventRecord record;
        if (!truncated && ParseWireEvent(state.buffer.data(), static_cast<size_t>(got), &record)) {
            if (Admit(state, *connection, &record)) state.pending.push_back(std::move(record));
        } else {
            ++state.unreadable;
        }
    }
    state.readable.swap(stillReadable);
    for (int fd : closed) CloseConnection(state, fd);
    return received;
}

bool TraceSession::NextEvent(TraceEventRecord* event, int timeoutMs) {
    State& state = *state_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        bool progressed = false;
        if (!state.pending.empty()) {
            *event = std::move(state.pending.front());
            state.pending.pop_front();
            return true;
        }
        {
            pal::MutexLock lock(state.connectionMutex);
            if (TakeEventOfAnyRing(state, event)) return true;
        }
        // While messages keep coming, the connections that had some are read again without a poll in between.
        if (state.readable.empty()) {
            if (EventsArriveSoon(state)) continue;
            std::chrono::steady_clock::time_point nextLook;
            {
                pal::MutexLock lock(state.connectionMutex);
                nextLook = DropFailedConnections(state);
                if (AnnounceSleep(state)) continue;
            }
            const auto now = std::chrono::steady_clock::now();
            int wait = -1;
            if (timeoutMs >= 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
                wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
            }
            std::vector<pollfd> waits;
            bool rings = false;
            {
                pal::MutexLock lock(state.connectionMutex);
                // While the session is out of descriptors its queue waits: polling it meanwhile would spin.
                waits.push_back({now < state.acceptPausedUntil ? -1 : state.listenFd.Get(), POLLIN, 0});
                for (const ProviderConnection& connection : state.connections) {
                    waits.push_back({connection.fd.Get(), POLLIN, 0});
                    rings = rings || (connection.ring != nullptr && !connection.corrupt);
                }
            }
            // A provider looks at readerWaiting without a fence, so it may miss that the reader just fell asleep:
            // it then wakes the reader at its next event, and the reader looks again after a while for a last one.
            int slice = rings && (wait < 0 || wait > kRingRecheckMs) ? kRingRecheckMs : wait;
            if (nextLook != std::chrono::steady_clock::time_point::max()) {
                auto untilLook = std::chrono::duration_cast<std::chrono::milliseconds>(nextLook - now).count() + 1;
                int lookIn = untilLook > 0 ? static_cast<int>(untilLook) : 0;
                if (slice < 0 || lookIn < slice) slice = lookIn;
            }
            int ready = poll(waits.data(), waits.size(), slice);
            if (ready < 0 || (ready == 0 && slice == wait)) return false;
            if (ready == 0) continue;
            pal::MutexLock lock(state.connectionMutex);
            if (waits[0].revents & POLLIN) progressed = AcceptConnections(state);
            for (size_t i = 1; i < waits.size(); ++i) {
                if (waits[i].revents != 0) state.readable.push_back(waits[i].fd);
            }
        }
        {
            pal::MutexLock lock(state.connectionMutex);
            progressed = ReadRound(state) || progressed;
            // Out of time, the wait ends once nothing is left to take. A round that took in a connection or a
            // message, or a ring that holds events, goes on, so that even a wait of 0 returns every event already
            // written.
            if (!progressed && state.pending.empty() && timeoutMs >= 0 &&
                std::chrono::steady_clock::now() >= deadline && LookAtRings(state) == 0) {
                return false;
            }
        }
    }
}

bool TraceSession::NextNotice(std::string* text) {
    State& state = *state_;
    pal::MutexLock lock(state.connectionMutex);
    if (state.notices.empty()) return false;
    *text = std::move(state.notices.front());
    state.notices.pop_front();
    return true;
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
