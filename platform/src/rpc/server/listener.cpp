// The server side of the transport: endpoint sockets in the ncalrpc directory, an accept thread, and a thread
// per connection that answers binds, reassembles requests, hands them to the dispatch and sends the replies.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <list>
#include <thread>
#include <unordered_map>

#include "pal/host/descriptor.h"
#include "mutex.h"
#include "rpc/ncalrpc.h"
#include "rpc/server/receive_ring.h"
#include "rpc/server/server.h"

namespace pal::rpc {
namespace {

constexpr int kBacklog = 64;
// Presentation contexts one connection may have accepted, across its bind and alter_contexts.
constexpr size_t kMaxContexts = 16;
// Connections over the limit wait this long for their bind, to be refused with a bind_nak, then close.
constexpr int kRefusalWaitMs = 1000;
constexpr size_t kMaxRefusals = 64;
// Descriptors besides those of the connections and refusals: the endpoints, the accept thread's wake pipe, and
// room for what the process around the listener opens.
constexpr rlim_t kSpareDescriptors = 64;
// How often the accept thread looks for connections past their time limit.
constexpr int kWatchIntervalMs = 250;
// A connection gives way to a newcomer only once it has waited this long, so that neither a client between
// its connect and its bind nor one about to reuse its pooled connection loses it to a crowd.
constexpr int64_t kEvictableAfterMs = 1000;
// A connection keeps a read buffer up to this size between calls; a larger request's goes back once answered.
constexpr size_t kKeptReadBuffer = 256 * 1024;

// The limits are whole milliseconds, looked at every quarter of a second: the coarse clock is exact enough, and
// reading it costs a fifth of the precise one, four times a call.
int64_t NowMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Where a connection's thread stands, for the time limits: waiting for a PDU between calls (bound or not),
// in the middle of receiving one request or sending one response, or inside the dispatch (no limit: the
// procedure's own time).
enum class Phase { Unbound, Idle, Transfer, Dispatch };

struct Endpoint {
    std::string name;
    std::string path;
    Descriptor socket;
    dev_t device = 0;
    ino_t inode = 0;
};

struct Session {
    Descriptor socket;  // closed once the thread has been joined
    uid_t uid = 0;
    std::string endpoint;
    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<Phase> phase{Phase::Unbound};
    std::atomic<int64_t> since{0};  // when the phase began
    std::atomic<bool> bound{false};  // a bind was acknowledged
    bool cut = false;               // shut down by the accept thread

    // Neither ended nor cut: it counts against the limits, and may still be cut.
    bool Live() const { return !cut && !done.load(std::memory_order_acquire); }

    void Enter(Phase next) {
        since.store(NowMs(), std::memory_order_relaxed);
        phase.store(next, std::memory_order_release);
    }
};

struct Refusal {
    Descriptor socket;
    int64_t deadline = 0;
};

// A connection waiting in a ring holds two descriptors, its socket and its ring. Rings are used only where the
// descriptor limit, raised towards the hard one as far as needed, has room for two for every connection the
// limits admit and one for every refusal; elsewhere a crowd would run the listener out of descriptors before its
// own limits answer it, so every connection waits in poll.
bool RoomForRings(size_t connections, size_t refusals) {
    constexpr rlim_t kMost = std::numeric_limits<rlim_t>::max() / 4;
    if (connections > kMost || refusals > kMost) return false;
    const rlim_t needed = 2 * static_cast<rlim_t>(connections) + refusals + kSpareDescriptors;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) return false;
    limit.rlim_cur = needed;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

bool ConnectProbe(const std::string& path) {
    Descriptor probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe.Valid()) return false;
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return connect(probe.Get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
}

// A socket file nobody accepts on is left over from a server that ended without cleaning up: remove it. Anything
// else at that path is not ours to remove.
bool ClearStaleSocket(const std::string& path, std::string* error) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) return true;
        *error = "cannot inspect " + path + ": " + strerror(errno);
        return false;
    }
    if (!S_ISSOCK(status.st_mode)) {
        *error = path + " exists and is not a socket";
        return false;
    }
    if (ConnectProbe(path)) {
        *error = path + " is in use by another server";
        return false;
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        *error = "cannot remove stale " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool OpenEndpoint(const ListenerOptions& options, Endpoint* endpoint, std::string* error) {
    if (!ClearStaleSocket(endpoint->path, error)) return false;
    Descriptor listening(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listening.Valid()) {
        *error = std::string("cannot create a socket: ") + strerror(errno);
        return false;
    }
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, endpoint->path.c_str(), endpoint->path.size() + 1);
    if (bind(listening.Get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        *error = "cannot bind " + endpoint->path + ": " + strerror(errno);
        return false;
    }
    // Nobody can connect before listen(), so the group and mode are in place before the first caller arrives.
    struct stat status;
    bool ready = (options.socketGroup == static_cast<gid_t>(-1) ||
                  chown(endpoint->path.c_str(), static_cast<uid_t>(-1), options.socketGroup) == 0) &&
                 chmod(endpoint->path.c_str(), options.socketMode & 0777) == 0 &&
                 stat(endpoint->path.c_str(), &status) == 0 && listen(listening.Get(), kBacklog) == 0;
    if (!ready) {
        *error = "cannot prepare " + endpoint->path + ": " + strerror(errno);
        unlink(endpoint->path.c_str());
        return false;
    }
    endpoint->socket = std::move(listening);
    endpoint->device = status.st_dev;
    endpoint->inode = status.st_ino;
    return true;
}

class SocketListener : public Listener {
public:
    SocketListener(const ListenerOptions& options, ServerDispatch dispatch)
        : options_(options), dispatch_(std::move(dispatch)) {}

    ~SocketListener() override { Stop(); }

    bool Open(std::string* error) {
        std::string directory = NcalrpcDirectory(true, error);
        if (directory.empty()) return false;
        socketFolder_ = directory;
        if (options_.endpoints.empty()) {
            *error = "no endpoint to listen on";
            return false;
        }
        for (const std::string& name : options_.endpoints) {
            Endpoint endpoint;
            endpoint.name = name;
            if (EndpointSocketPath(directory, name, &endpoint.path) != RPC_S_OK) {
                *error = "invalid endpoint name '" + name + "'";
                return false;
            }
            if (!OpenEndpoint(options_, &endpoint, error)) return false;
            endpoints_.push_back(std::move(endpoint));
        }
        int wake[2];
        if (pipe2(wake, O_CLOEXEC) != 0) {
            *error = std::string("cannot create a pipe: ") + strerror(errno);
            return false;
        }
        wakeRead_.Reset(wake[0]);
        wakeWrite_.Reset(wake[1]);
        rings_ = RoomForRings(options_.maxConnections, kMaxRefusals);
        try {
            acceptThread_ = std::thread([this] { AcceptLoop(); });
        } catch (const std::system_error& failure) {
            *error = std::string("cannot start the accept thread: ") + failure.what();
            return false;
        }
        return true;
    }

    void Stop() override {
        {
            pal::MutexLock lock(mutex_);
            if (stopped_) return;
            stopped_ = true;
        }
        if (acceptThread_.joinable()) {
            char byte = 1;
            RetryOnInterrupt([&] { return write(wakeWrite_.Get(), &byte, 1); });
            acceptThread_.join();
        }
        for (Endpoint& endpoint : endpoints_) {
            endpoint.socket.Reset();
            // Only our own socket: another server may have taken the name since.
            struct stat status;
            if (lstat(endpoint.path.c_str(), &status) == 0 && status.st_dev == endpoint.device &&
                status.st_ino == endpoint.inode) {
                unlink(endpoint.path.c_str());
            }
        }
        endpoints_.clear();
        // The accept thread has ended, so the list no longer changes.
        for (auto& session : sessions_) shutdown(session->socket.Get(), SHUT_RDWR);
        for (auto& session : sessions_) session->thread.join();
        sessions_.clear();
        refusals_.clear();
        wakeRead_.Reset();
        wakeWrite_.Reset();
    }

    const std::string& SocketFolder() const override { return socketFolder_; }

private:
    std::string socketFolder_;
    void AcceptLoop() {
        std::vector<struct pollfd> watched;
        for (;;) {
            watched.clear();
            for (const Endpoint& endpoint : endpoints_) watched.push_back({endpoint.socket.Get(), POLLIN, 0});
            watched.push_back({wakeRead_.Get(), POLLIN, 0});
            const size_t firstRefusal = watched.size();
            for (const Refusal& refusal : refusals_) watched.push_back({refusal.socket.Get(), POLLIN, 0});
            int ready = poll(watched.data(), watched.size(), kWatchIntervalMs);
            if (ready < 0 && errno != EINTR) return;
            if (watched[endpoints_.size()].revents != 0) return;
            for (size_t i = 0; ready > 0 && i < endpoints_.size(); ++i) {
                if ((watched[i].revents & POLLIN) == 0) continue;
                Descriptor accepted(accept4(watched[i].fd, nullptr, nullptr, SOCK_CLOEXEC));
                if (!accepted.Valid()) {
                    // Out of descriptors: wait a little instead of spinning on a backlog we cannot take.
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) usleep(50000);
                    continue;
                }
                StartSession(std::move(accepted), endpoints_[i].name);
            }
            AnswerRefusals(watched, firstRefusal);
            // Ended connections give back their thread and buffers now, not at the next accept.
            ReapSessions();
            CutOverdueSessions();
        }
    }

    // The limit of a connection's current phase, in milliseconds; 0 for none.
    int64_t LimitOf(Phase phase) const {
        switch (phase) {
            case Phase::Unbound:
            case Phase::Transfer:
                return options_.transferTimeoutMs;
            case Phase::Idle:
                return options_.idleTimeoutMs;
            case Phase::Dispatch:
                return 0;
        }
        return 0;
    }

    // A connection that idles or stalls past its limit is shut down; its thread then ends on its own.
    void CutOverdueSessions() {
        const int64_t now = NowMs();
        for (auto& session : sessions_) {
            if (!session->Live()) continue;
            int64_t limit = LimitOf(session->phase.load(std::memory_order_acquire));
            if (limit > 0 && now - session->since.load(std::memory_order_relaxed) > limit) Cut(*session);
        }
    }

    void Cut(Session& session) {
        session.cut = true;
        shutdown(session.socket.Get(), SHUT_RDWR);
    }

    // Makes room for a connection of `uid`. A caller at its own limit makes room only by one of its own
    // connections. When the listener is full, a caller holding less than its fair share (the limit over the
    // callers present) makes room by one of a caller holding more than the share; one holding its share already
    // is refused, so that re-opening what it lost never pushes anyone else out. False when no candidate has
    // waited long enough.
    bool MakeRoom(uid_t uid) {
        std::unordered_map<uid_t, size_t> held;
        size_t total = 0;
        for (const auto& session : sessions_) {
            if (!session->Live()) continue;
            ++held[session->uid];
            ++total;
        }
        auto found = held.find(uid);
        const size_t own = found == held.end() ? 0 : found->second;
        Session* evicted = nullptr;
        if (own >= options_.maxConnectionsPerCaller) {
            evicted = Evictable([uid](uid_t holder) { return holder == uid; });
        } else if (total < options_.maxConnections) {
            return true;
        } else {
            const size_t share = options_.maxConnections / (held.size() + (own == 0 ? 1 : 0));
            if (own < share) evicted = Evictable([&](uid_t holder) { return held[holder] > share; });
        }
        if (evicted == nullptr) return false;
        Cut(*evicted);
        return true;
    }

    // The connection of a caller `of` picks that gives way first: one that has not bound yet (silent, or stalled
    // inside its first PDU) before one idle between calls, the longest waiting first, and only once it has waited
    // a second.
    template <typename Picks>
    Session* Evictable(Picks of) {
        const int64_t now = NowMs();
        Session* chosen = nullptr;
        bool chosenStalled = false;
        for (auto& session : sessions_) {
            if (!session->Live() || !of(session->uid)) continue;
            const Phase phase = session->phase.load(std::memory_order_acquire);
            const bool stalled = !session->bound.load(std::memory_order_acquire) && phase != Phase::Dispatch;
            if (!stalled && phase != Phase::Idle) continue;
            const int64_t since = session->since.load(std::memory_order_relaxed);
            if (now - since < kEvictableAfterMs) continue;
            if (chosen == nullptr || (stalled && !chosenStalled) ||
                (stalled == chosenStalled && since < chosen->since.load(std::memory_order_relaxed))) {
                chosen = session.get();
                chosenStalled = stalled;
            }
        }
        return chosen;
    }

    void StartSession(Descriptor accepted, const std::string& endpoint) {
        ReapSessions();
        struct ucred peer = {};
        socklen_t size = sizeof peer;
        if (getsockopt(accepted.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) return;
        if (!MakeRoom(peer.uid)) {
            Refuse(std::move(accepted));
            return;
        }
        auto session = std::make_unique<Session>();
        session->socket = std::move(accepted);
        session->uid = peer.uid;
        session->endpoint = endpoint;
        session->Enter(Phase::Unbound);
        Session* running = session.get();
        try {
            session->thread = std::thread([this, running, peer] {
                Serve(*running, peer);
                running->done.store(true, std::memory_order_release);
            });
        } catch (const std::system_error&) {
            return;
        }
        sessions_.push_back(std::move(session));
    }

    // A connection beyond the limits hears why, by a bind_nak for its bind, unless it keeps silent or too many
    // wait already.
    void Refuse(Descriptor refused) {
        const int fd = refused.Get();
        if (refusals_.size() >= kMaxRefusals || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return;
        refusals_.push_back({std::move(refused), NowMs() + kRefusalWaitMs});
    }

    void AnswerRefusals(const std::vector<struct pollfd>& watched, size_t first) {
        const int64_t now = NowMs();
        size_t index = first;
        for (auto it = refusals_.begin(); it != refusals_.end(); ++index) {
            bool readable = index < watched.size() && watched[index].revents != 0;
            if (!readable && now < it->deadline) {
                ++it;
                continue;
            }
            uint8_t head[pdu::kHeaderSize];
            pdu::Header header;
            if (readable && recv(it->socket.Get(), head, sizeof head, MSG_DONTWAIT) == sizeof head &&
                pdu::DecodeHeader(head, sizeof head, &header) && header.type == pdu::kBind) {
                WriteAll(it->socket.Get(), pdu::EncodeBindNak(header.callId, pdu::kNakLocalLimitExceeded));
            }
            it = refusals_.erase(it);
        }
    }

    void ReapSessions() {
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (!(*it)->done.load(std::memory_order_acquire)) {
                ++it;
                continue;
            }
            (*it)->thread.join();
            it = sessions_.erase(it);
        }
    }

    struct AcceptedContext {
        uint16_t id;
        TransferSyntax syntax;
    };

    struct Bound {
        bool bound = false;  // a bind was acknowledged
        uint32_t assocGroup = 0;
        std::vector<AcceptedContext> contexts;
        size_t xmitFragment = pdu::kMinFragment;  // what the client takes
        size_t recvFragment = pdu::kMaxFragment;

        const AcceptedContext* Find(uint16_t id) const {
            for (const AcceptedContext& context : contexts) {
                if (context.id == id) return &context;
            }
            return nullptr;
        }
    };

    bool Allowed(TransferSyntax syntax) const {
        return syntax == TransferSyntax::Ndr64 ? options_.acceptNdr64 : options_.acceptNdr20;
    }

    bool SameInterface(const SyntaxId& offered) const {
        // Same major version; a server of a later minor version serves earlier clients.
        return options_.knowInterface && memcmp(&offered.uuid, &options_.interfaceId.uuid, sizeof(GUID)) == 0 &&
               offered.major == options_.interfaceId.major && offered.minor <= options_.interfaceId.minor;
    }

    // Each context is answered on its own: accepted with the first of its transfer syntaxes this server takes,
    // or refused with the reason. A context id accepted before keeps its syntax.
    pdu::ContextResult AnswerContext(const pdu::ContextElement& context, Bound* state) {
        if (!SameInterface(context.abstractSyntax)) {
            return {pdu::kProviderRejection, pdu::kAbstractSyntaxNotSupported, {}};
        }
        const AcceptedContext* known = state->Find(context.id);
        for (const SyntaxId& transfer : context.transferSyntaxes) {
            for (TransferSyntax syntax : {TransferSyntax::Ndr20, TransferSyntax::Ndr64}) {
                const SyntaxId& wire = WireSyntax(syntax);
                if (!Allowed(syntax) || !pdu::SameSyntax(transfer, wire)) continue;
                if (known != nullptr && known->syntax != syntax) continue;
                if (known == nullptr) {
                    if (state->contexts.size() >= kMaxContexts) {
                        return {pdu::kProviderRejection, pdu::kContextLimitExceeded, {}};
                    }
                    state->contexts.push_back({context.id, syntax});
                }
                return {pdu::kAcceptance, pdu::kReasonNotSpecified, wire};
            }
        }
        return {pdu::kProviderRejection, pdu::kTransferSyntaxesNotSupported, {}};
    }

    // Answers a bind, or an alter_context on a bound connection. A bind that cannot be served is refused with
    // a bind_nak and its reason, and the client may bind again; a broken alter_context gets a protocol-error
    // fault. False when the connection must end.
    bool AnswerBind(int fd, const std::string& endpoint, pdu::PduView request,
                    const pdu::Header& header, Bound* state) {
        const bool alter = header.type == pdu::kAlterContext;
        auto refuse = [&](uint16_t reason) {
            if (alter) {
                return WriteAll(fd, pdu::EncodeFault(header.callId, pdu::kFirstFrag | pdu::kLastFrag |
                                                                         pdu::kDidNotExecute,
                                                     0, RPC_S_PROTOCOL_ERROR));
            }
            return WriteAll(fd, pdu::EncodeBindNak(header.callId, reason));
        };
        // No authentication is spoken here: identity comes from the peer's credentials.
        if (header.authLength != 0) return refuse(pdu::kNakAuthenticationTypeNotRecognized);
        // DCE's reason for a protocol error in a bind. A second bind on a bound connection is one too: its client
        // no longer knows what the connection is, so after the bind_nak the connection ends.
        if (!alter && state->bound) {
            refuse(pdu::kNakProtocolVersionNotSupported);
            return false;
        }
        pdu::Bind bind;
        if (!pdu::DecodeBind(request, &bind) || bind.contexts.empty()) {
            return refuse(pdu::kNakProtocolVersionNotSupported);
        }
        // A group that this listener did not hand out, or whose associations have all ended, is no group to join.
        if (!alter && bind.assocGroup != 0 && !JoinGroup(bind.assocGroup)) return refuse(pdu::kNakNotSpecified);
        pdu::BindAck ack;
        if (alter) {
            ack.maxXmitFrag = static_cast<uint16_t>(state->xmitFragment);
            ack.maxRecvFrag = static_cast<uint16_t>(state->recvFragment);
            ack.assocGroup = state->assocGroup;
        } else {
            // Sizes below the one every peer must take are raised to it rather than refused.
            ack.maxXmitFrag = std::clamp(bind.maxRecvFrag, pdu::kMinFragment, pdu::kMaxFragment);
            ack.maxRecvFrag = std::clamp(bind.maxXmitFrag, pdu::kMinFragment, pdu::kMaxFragment);
            ack.assocGroup = bind.assocGroup != 0 ? bind.assocGroup : NewGroup();
            ack.secondaryAddress = endpoint;
            state->bound = true;
            state->assocGroup = ack.assocGroup;
            state->xmitFragment = ack.maxXmitFrag;
            state->recvFragment = ack.maxRecvFrag;
        }
        for (const pdu::ContextElement& context : bind.contexts) ack.results.push_back(AnswerContext(context, state));
        return WriteAll(fd, alter ? pdu::EncodeAlterContextResponse(header.callId, ack)
                                  : pdu::EncodeBindAck(header.callId, ack));
    }

    // Statuses that say the procedure was never reached, whoever raised them: the peer may retry such a call.
    static bool CannotHaveRun(uint32_t status) {
        return status == RPC_S_PROCNUM_OUT_OF_RANGE || status == RPC_S_UNKNOWN_IF ||
               status == RPC_S_UNSUPPORTED_TRANS_SYN;
    }

    // A PDU that breaks the protocol is answered with a protocol-error fault before the connection ends, so that
    // the peer can tell why; the call it names did not run.
    static void RefuseAsProtocolError(int fd, uint32_t callId) {
        WriteAll(fd, pdu::EncodeFault(callId, pdu::kFirstFrag | pdu::kLastFrag | pdu::kDidNotExecute, 0,
                                      RPC_S_PROTOCOL_ERROR));
    }

    // A cancel asks to stop a call that has not been answered yet; the procedures here cannot be stopped part
    // way, so it is ignored whenever it comes, and the connection stays.
    static bool IsCancel(const pdu::Header& header) { return header.type == pdu::kCoCancel; }

    // Reads the rest of a request whose first fragment is `first`; false when the connection must end. A client
    // that orphans the call while sending it gets no answer for it, and may go on with its next call.
    bool ServeRequest(Session& session, PduReader& reader, FragmentBuffers& sending, const Bound& state,
                      pdu::PduView first, const pdu::Header& firstHeader, const struct ucred& peer) {
        const int fd = session.socket.Get();
        const uint32_t callId = firstHeader.callId;
        const uint8_t refused = pdu::kFirstFrag | pdu::kLastFrag | pdu::kDidNotExecute;
        // Stub data in another representation than the engine reads is refused as unreadable, once the whole
        // request has been read past, so the connection stays in step.
        const bool readable = firstHeader.nativeData;
        pdu::Request part;
        if (!pdu::DecodeRequest(first, &part) || (firstHeader.flags & pdu::kFirstFrag) == 0) {
            RefuseAsProtocolError(fd, callId);
            return false;
        }
        const uint16_t opnum = part.opnum;
        const uint16_t contextId = part.contextId;
        // The alloc hint is only a hint, and not trusted even for sizing the buffer: what counts against the
        // limit is the stub data that arrives.
        if (part.stubSize > options_.maxRequestSize) {
            WriteAll(fd, pdu::EncodeFault(callId, refused, contextId, RPC_S_OUT_OF_MEMORY));
            return false;
        }
        // The request is served where it lies in the reader's buffer, its fragments joined there; one that
        // cannot be read is only read past.
        if (readable) reader.StartJoin(part.stub);
        size_t received = part.stubSize;
        for (bool last = (firstHeader.flags & pdu::kLastFrag) != 0; !last;) {
            pdu::Header header;
            pdu::PduView fragment(nullptr, 0);
            IoResult read = readable ? reader.NextFragment(fd, state.recvFragment, &fragment, &header)
                                     : reader.Next(fd, state.recvFragment, &fragment, &header);
            if (read == IoResult::Malformed) RefuseAsProtocolError(fd, callId);
            if (read != IoResult::Ok) return false;
            if (IsCancel(header)) continue;
            if (header.type == pdu::kOrphaned && header.callId == callId) {
                reader.Trim(kKeptReadBuffer);
                return true;
            }
            // Interleaved calls, a new call before this one is whole, or a fragment that does not continue it.
            if (header.nativeData != readable || header.type != pdu::kRequest || header.callId != callId ||
                !pdu::DecodeRequest(fragment, &part) || (header.flags & pdu::kFirstFrag) != 0 ||
                part.contextId != contextId || part.opnum != opnum) {
                RefuseAsProtocolError(fd, callId);
                return false;
            }
            if (part.stubSize > options_.maxRequestSize - received) {
                WriteAll(fd, pdu::EncodeFault(callId, refused, contextId, RPC_S_OUT_OF_MEMORY));
                return false;
            }
            received += part.stubSize;
            if (readable) reader.Join(part.stub, part.stubSize);
            last = (header.flags & pdu::kLastFrag) != 0;
        }
        if (!readable) return WriteAll(fd, pdu::EncodeFault(callId, refused, contextId, RPC_X_BAD_STUB_DATA));
        const AcceptedContext* context = state.Find(contextId);
        if (context == nullptr) {
            return WriteAll(fd, pdu::EncodeFault(callId, refused, contextId, RPC_S_UNKNOWN_IF));
        }
        size_t stubSize = 0;
        uint8_t* stub = reader.Joined(&stubSize);
        ServerRequest request{opnum, context->syntax, stub, stubSize, {peer.pid, peer.uid, peer.gid}};
        ServerReply reply;
        session.Enter(Phase::Dispatch);
        try {
            reply = dispatch_(request);
        } catch (const StructuredException& raised) {
            reply.faultStatus = raised.Record().ExceptionCode;
        } catch (...) {
            reply.faultStatus = RPC_S_CALL_FAILED;
        }
        session.Enter(Phase::Transfer);
        if (reply.dropConnection) return false;
        if (reply.faultStatus != 0) {
            const bool ran = !reply.didNotExecute && !CannotHaveRun(reply.faultStatus);
            return WriteAll(fd, pdu::EncodeFault(callId, ran ? pdu::kFirstFrag | pdu::kLastFrag : refused, contextId,
                                                 reply.faultStatus));
        }
        // The reply may be sent from the request's own bytes in the reader's buffer, so the buffer is given
        // back only once it has gone.
        const bool sent =
            SendFragments(fd, {pdu::kResponse, callId, contextId}, reply.stub, state.xmitFragment, &sending);
        reader.Trim(kKeptReadBuffer);
        return sent;
    }

    // Waits for the next PDU's first byte, in the phase between calls, so the time limits tell an idle
    // connection from one that stalls inside a PDU. Through the ring, what arrived is read with it.
    bool AwaitPdu(Session& session, PduReader& reader, ReceiveRing& ring, bool bound) {
        session.Enter(bound ? Phase::Idle : Phase::Unbound);
        const int fd = session.socket.Get();
        if (reader.Empty() && ring.Ready()) {
            size_t room = 0;
            uint8_t* into = reader.Room(&room);
            const ssize_t got = ring.Receive(fd, into, room);
            if (got <= 0) return false;
            reader.Received(static_cast<size_t>(got));
        } else if (reader.Await(fd) != IoResult::Ok) {
            return false;
        }
        session.Enter(Phase::Transfer);
        return true;
    }

    // Association groups: handed out to a first bind, joined by later binds that name them, and gone with the
    // last association in them.
    uint32_t NewGroup() {
        pal::MutexLock lock(groupsMutex_);
        uint32_t group;
        do {
            group = ++lastGroup_;
        } while (group == 0 || groups_.count(group) != 0);
        groups_[group] = 1;
        return group;
    }

    bool JoinGroup(uint32_t group) {
        pal::MutexLock lock(groupsMutex_);
        auto found = groups_.find(group);
        if (found == groups_.end()) return false;
        ++found->second;
        return true;
    }

    void LeaveGroup(uint32_t group) {
        if (group == 0) return;
        pal::MutexLock lock(groupsMutex_);
        auto found = groups_.find(group);
        if (found != groups_.end() && --found->second == 0) groups_.erase(found);
    }

    void Serve(Session& session, const struct ucred& peer) {
        const int fd = session.socket.Get();
        Bound state;
        PduReader reader;
        FragmentBuffers sending;
        ReceiveRing ring(rings_);  // after the reader: a receive left armed in it ends before the reader's buffer
        for (bool serving = true; serving;) {
            pdu::Header header;
            pdu::PduView message(nullptr, 0);  // where it lies in the reader's buffer, until the next read
            if (!AwaitPdu(session, reader, ring, state.bound)) break;
            IoResult read = reader.Next(fd, state.recvFragment, &message, &header);
            if (read == IoResult::Malformed && header.type == pdu::kBind) {
                WriteAll(fd, pdu::EncodeBindNak(header.callId, pdu::kNakProtocolVersionNotSupported));
            } else if (read == IoResult::Malformed && header.supportedVersion) {
                RefuseAsProtocolError(fd, header.callId);
            }
            if (read != IoResult::Ok) break;
            if (header.type == pdu::kBind || (header.type == pdu::kAlterContext && state.bound)) {
                serving = AnswerBind(fd, session.endpoint, message, header, &state);
                session.bound.store(state.bound, std::memory_order_release);
            } else if (header.type == pdu::kRequest && state.bound) {
                serving = ServeRequest(session, reader, sending, state, message, header, peer);
            } else if (IsCancel(header) || header.type == pdu::kOrphaned) {
                // No call is being received: one it names has been answered already, or never came.
            } else {
                // A request or alter_context before a bind, or a PDU no client sends.
                RefuseAsProtocolError(fd, header.callId);
                serving = false;
            }
        }
        LeaveGroup(state.assocGroup);
        // The peer sees the end now; the descriptor itself is closed once this thread is joined.
        shutdown(fd, SHUT_RDWR);
    }

    ListenerOptions options_;
    ServerDispatch dispatch_;
    std::vector<Endpoint> endpoints_;
    bool rings_ = false;   // connections wait in rings of their own; set before the accept thread starts
    Descriptor wakeRead_;  // written to stop the accept thread
    Descriptor wakeWrite_;
    std::thread acceptThread_;
    pal::Mutex mutex_;
    bool stopped_ GUARDED_BY(mutex_) = false;
    // Touched by the accept thread, then by Stop after it ended.
    std::list<std::unique_ptr<Session>> sessions_;
    std::list<Refusal> refusals_;
    pal::Mutex groupsMutex_;
    uint32_t lastGroup_ GUARDED_BY(groupsMutex_) = 0;
    std::unordered_map<uint32_t, size_t> groups_ GUARDED_BY(groupsMutex_);  // associations in each group
};

}  // namespace

std::unique_ptr<Listener> Listener::Start(const ListenerOptions& options, ServerDispatch dispatch,
                                          std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    auto listener = std::make_unique<SocketListener>(options, std::move(dispatch));
    if (!listener->Open(error)) return nullptr;
    return listener;
}

}  // namespace pal::rpc
