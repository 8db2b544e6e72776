// The server side of the transport: endpoint sockets in the ncalrpc directory, an accept thread, and a thread
// per connection that answers binds, reassembles requests, hands them to the dispatch and sends the replies.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <thread>

#include "mutex.h"
#include "rpc/server/server.h"

namespace pal::rpc {
namespace {

constexpr int kBacklog = 64;
// Each connection holds a thread; beyond this many a new one is closed at once rather than starve the process.
constexpr size_t kMaxConnections = 256;

struct Endpoint {
    std::string name;
    std::string path;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
};

struct Session {
    int fd = -1;
    std::string endpoint;
    std::thread thread;
    std::atomic<bool> done{false};
};

bool ConnectProbe(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    bool live = connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return live;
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
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("cannot create a socket: ") + strerror(errno);
        return false;
    }
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, endpoint->path.c_str(), endpoint->path.size() + 1);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        *error = "cannot bind " + endpoint->path + ": " + strerror(errno);
        close(fd);
        return false;
    }
    // Nobody can connect before listen(), so the group and mode are in place before the first caller arrives.
    struct stat status;
    bool ready = (options.socketGroup == static_cast<gid_t>(-1) ||
                  chown(endpoint->path.c_str(), static_cast<uid_t>(-1), options.socketGroup) == 0) &&
                 chmod(endpoint->path.c_str(), options.socketMode & 0777) == 0 &&
                 stat(endpoint->path.c_str(), &status) == 0 && listen(fd, kBacklog) == 0;
    if (!ready) {
        *error = "cannot prepare " + endpoint->path + ": " + strerror(errno);
        close(fd);
        unlink(endpoint->path.c_str());
        return false;
    }
    endpoint->fd = fd;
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
        if (pipe2(wake_, O_CLOEXEC) != 0) {
            *error = std::string("cannot create a pipe: ") + strerror(errno);
            return false;
        }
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
            while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
            }
            acceptThread_.join();
        }
        for (Endpoint& endpoint : endpoints_) {
            close(endpoint.fd);
            // Only our own socket: another server may have taken the name since.
            struct stat status;
            if (lstat(endpoint.path.c_str(), &status) == 0 && status.st_dev == endpoint.device &&
                status.st_ino == endpoint.inode) {
                unlink(endpoint.path.c_str());
            }
        }
        endpoints_.clear();
        // The accept thread has ended, so the list no longer changes.
        for (auto& session : sessions_) shutdown(session->fd, SHUT_RDWR);
        for (auto& session : sessions_) {
            session->thread.join();
            close(session->fd);
        }
        sessions_.clear();
        for (int& fd : wake_) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
    }

private:
    void AcceptLoop() {
        std::vector<struct pollfd> watched;
        for (const Endpoint& endpoint : endpoints_) watched.push_back({endpoint.fd, POLLIN, 0});
        watched.push_back({wake_[0], POLLIN, 0});
        for (;;) {
            if (poll(watched.data(), watched.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (watched.back().revents != 0) return;
            for (size_t i = 0; i + 1 < watched.size(); ++i) {
                if ((watched[i].revents & POLLIN) == 0) continue;
                int fd = accept4(watched[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) {
                    // Out of descriptors: wait a little instead of spinning on a backlog we cannot take.
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) usleep(50000);
                    continue;
                }
                StartSession(fd, endpoints_[i].name);
            }
        }
    }

    void StartSession(int fd, const std::string& endpoint) {
        ReapSessions();
        if (sessions_.size() >= kMaxConnections) {
            close(fd);
            return;
        }
        auto session = std::make_unique<Session>();
        session->fd = fd;
        session->endpoint = endpoint;
        Session* running = session.get();
        try {
            session->thread = std::thread([this, running] {
                Serve(running->fd, running->endpoint);
                running->done.store(true, std::memory_order_release);
            });
        } catch (const std::system_error&) {
            close(fd);
            return;
        }
        sessions_.push_back(std::move(session));
    }

    void ReapSessions() {
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (!(*it)->done.load(std::memory_order_acquire)) {
                ++it;
                continue;
            }
            (*it)->thread.join();
            close((*it)->fd);
            it = sessions_.erase(it);
        }
    }

    struct Bound {
        bool bound = false;
        uint16_t contextId = 0;
        TransferSyntax syntax = TransferSyntax::Ndr20;
        size_t xmitFragment = pdu::kMinFragment;  // what the client takes
        size_t recvFragment = pdu::kMaxFragment;
    };

    bool Allowed(TransferSyntax syntax) const {
        return syntax == TransferSyntax::Ndr64 ? options_.acceptNdr64 : options_.acceptNdr20;
    }

    bool SameInterface(const SyntaxId& offered) const {
        // Same major version; a server of a later minor version serves earlier clients.
        return options_.knowInterface && memcmp(&offered.uuid, &options_.interfaceId.uuid, sizeof(GUID)) == 0 &&
               offered.major == options_.interfaceId.major && offered.minor <= options_.interfaceId.minor;
    }

    bool AnswerBind(int fd, const std::string& endpoint, pdu::PduView request, uint32_t callId,
                    Bound* state) {
        pdu::Bind bind;
        if (!pdu::DecodeBind(request, &bind)) return false;
        if (bind.contexts.empty() || bind.maxXmitFrag < pdu::kMinFragment || bind.maxRecvFrag < pdu::kMinFragment) {
            WriteAll(fd, pdu::EncodeBindNak(callId, pdu::kNakNotSpecified));
            return false;
        }
        pdu::BindAck ack;
        ack.maxXmitFrag = std::min(pdu::kMaxFragment, bind.maxRecvFrag);
        ack.maxRecvFrag = std::min(pdu::kMaxFragment, bind.maxXmitFrag);
        ack.assocGroup = bind.assocGroup != 0 ? bind.assocGroup : nextAssocGroup_.fetch_add(1) + 1;
        ack.secondaryAddress = endpoint;
        for (const pdu::ContextElement& context : bind.contexts) {
            pdu::ContextResult result;
            result.result = pdu::kProviderRejection;
            if (!SameInterface(context.abstractSyntax)) {
                result.reason = pdu::kAbstractSyntaxNotSupported;
            } else {
                result.reason = pdu::kTransferSyntaxesNotSupported;
                for (const SyntaxId& transfer : context.transferSyntaxes) {
                    if (state->bound) break;
                    for (TransferSyntax syntax : {TransferSyntax::Ndr20, TransferSyntax::Ndr64}) {
                        const SyntaxId& wire = syntax == TransferSyntax::Ndr64 ? kNdr64Syntax : kNdr20Syntax;
                        if (!Allowed(syntax) || !pdu::SameSyntax(transfer, wire)) continue;
                        result = {pdu::kAcceptance, pdu::kReasonNotSpecified, wire};
                        state->bound = true;
                        state->contextId = context.id;
                        state->syntax = syntax;
                    }
                }
            }
            ack.results.push_back(result);
        }
        state->xmitFragment = ack.maxXmitFrag;
        state->recvFragment = ack.maxRecvFrag;
        return WriteAll(fd, pdu::EncodeBindAck(callId, ack));
    }

    // Reads the rest of a request whose first fragment is `first`; false when the connection must end.
    bool ServeRequest(int fd, PduReader& reader, const Bound& state, pdu::PduView first,
                      const pdu::Header& firstHeader,
                      const struct ucred& peer) {
        pdu::Request part;
        if (!pdu::DecodeRequest(first, &part) || (firstHeader.flags & pdu::kFirstFrag) == 0) return false;
        const uint32_t callId = firstHeader.callId;
        const uint16_t opnum = part.opnum;
        const uint16_t contextId = part.contextId;
        const uint8_t refused = pdu::kFirstFrag | pdu::kLastFrag | pdu::kDidNotExecute;
        // Refused before anything is allocated for it; the rest of it is never read, so the connection ends.
        if (part.allocHint > options_.maxRequestSize || part.stubSize > options_.maxRequestSize) {
            WriteAll(fd, pdu::EncodeFault(callId, refused, contextId, RPC_S_OUT_OF_MEMORY));
            return false;
        }
        // A request of one fragment is served where it lies in the reader's buffer; only the fragments of a
        // larger one are joined.
        const uint8_t* stubData = part.stub;
        size_t stubSize = part.stubSize;
        std::vector<uint8_t> stub;
        pdu::Header header = firstHeader;
        if ((header.flags & pdu::kLastFrag) == 0) {
            // Room for the whole request when the hint says so, but never more than the vector's own growth
            // would take: twice what has arrived.
            stub.reserve(std::clamp<size_t>(part.allocHint, part.stubSize, 2 * part.stubSize));
            stub.assign(part.stub, part.stub + part.stubSize);
        }
        while ((header.flags & pdu::kLastFrag) == 0) {
            pdu::PduView fragment(nullptr, 0);
            if (reader.Next(fd, state.recvFragment, &fragment, &header) != IoResult::Ok) return false;
            if (header.type != pdu::kRequest || header.callId != callId || !pdu::DecodeRequest(fragment, &part) ||
                (header.flags & pdu::kFirstFrag) != 0 || part.contextId != contextId || part.opnum != opnum) {
                return false;
            }
            if (part.stubSize > options_.maxRequestSize - stub.size()) {
                WriteAll(fd, pdu::EncodeFault(callId, refused, contextId, RPC_S_OUT_OF_MEMORY));
                return false;
            }
            stub.insert(stub.end(), part.stub, part.stub + part.stubSize);
            stubData = stub.data();
            stubSize = stub.size();
        }
        if (contextId != state.contextId) {
            return WriteAll(fd, pdu::EncodeFault(callId, refused, contextId, RPC_S_UNKNOWN_IF));
        }
        ServerRequest request{opnum, state.syntax, stubData, stubSize, {peer.pid, peer.uid, peer.gid}};
        ServerReply reply;
        try {
            reply = dispatch_(request);
        } catch (const StructuredException& raised) {
            reply.faultStatus = raised.Record().ExceptionCode;
        } catch (...) {
            reply.faultStatus = RPC_S_CALL_FAILED;
        }
        if (reply.dropConnection) return false;
        if (reply.faultStatus != 0) {
            return WriteAll(fd, pdu::EncodeFault(callId, pdu::kFirstFrag | pdu::kLastFrag, contextId,
                                                 reply.faultStatus));
        }
        OutgoingStub response{std::move(reply.stub), std::move(reply.borrowed)};
        const size_t size = response.Size();
        size_t perFragment = (state.xmitFragment - pdu::kResponseHeaderSize) & ~static_cast<size_t>(7);
        size_t offset = 0;
        std::vector<struct iovec> pieces;
        do {
            size_t chunk = std::min(perFragment, size - offset);
            uint8_t flags = static_cast<uint8_t>((offset == 0 ? pdu::kFirstFrag : 0) |
                                                 (offset + chunk == size ? pdu::kLastFrag : 0));
            std::vector<uint8_t> fragmentHeader = pdu::EncodeResponseHeader(
                callId, flags, static_cast<uint32_t>(size - offset), contextId, chunk);
            pieces.clear();
            pieces.push_back({fragmentHeader.data(), fragmentHeader.size()});
            response.Pieces(offset, chunk, &pieces);
            if (!WriteAll(fd, pieces.data(), pieces.size())) return false;
            offset += chunk;
        } while (offset < size);
        return true;
    }

    void Serve(int fd, const std::string& endpoint) {
        struct ucred peer = {};
        socklen_t size = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) {
            shutdown(fd, SHUT_RDWR);
            return;
        }
        Bound state;
        PduReader reader;
        for (bool serving = true; serving;) {
            pdu::Header header;
            pdu::PduView message(nullptr, 0);  // where it lies in the reader's buffer, until the next read
            if (reader.Next(fd, state.recvFragment, &message, &header) != IoResult::Ok) break;
            if (header.type == pdu::kBind && !state.bound) {
                serving = AnswerBind(fd, endpoint, message, header.callId, &state);
            } else if (header.type == pdu::kRequest && state.bound) {
                serving = ServeRequest(fd, reader, state, message, header, peer);
            } else {
                serving = false;
            }
        }
        // The peer sees the end now; the descriptor itself is closed once this thread is joined.
        shutdown(fd, SHUT_RDWR);
    }

    ListenerOptions options_;
    ServerDispatch dispatch_;
    std::vector<Endpoint> endpoints_;
    int wake_[2] = {-1, -1};
    std::thread acceptThread_;
    pal::Mutex mutex_;
    bool stopped_ GUARDED_BY(mutex_) = false;
    std::list<std::unique_ptr<Session>> sessions_;  // touched by the accept thread, then by Stop after it ended
    std::atomic<uint32_t> nextAssocGroup_{0};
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
