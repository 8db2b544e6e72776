// The client channel: takes a bound connection from its binding's pool (or connects, checks the server's
// identity and binds), carries one call in fragments, and gives the connection back only after a clean exchange.
#include "rpc/client/client.h"
#include "rpc/client/events.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "pal/host/descriptor.h"
#include "errors/errors.h"
#include "internal.h"
#include "rpc/ncalrpc.h"

namespace pal::rpc {

namespace {
// An idle connection keeps buffers up to this size between calls.
constexpr size_t kKeptBufferSize = 1 << 20;

// Connecting and binding end within this time unless PAL_RPC_BIND_TIMEOUT_MS says otherwise: a server that does
// not bind in it is as good as absent.
constexpr unsigned long kDefaultBindTimeoutMs = 5000;
// A call sent to a bound server ends within this time unless PAL_RPC_CALL_TIMEOUT_MS says otherwise: long
// enough for any procedure of a local service, short enough that a server that never answers frees the caller.
constexpr unsigned long kDefaultCallTimeoutMs = 120000;

// A positive number of milliseconds from the setting `name`; `fallback` when it is unset or not that.
std::chrono::milliseconds TimeoutSetting(const char* name, unsigned long fallback) {
    const char* configured = Setting(name, nullptr);
    if (configured == nullptr) return std::chrono::milliseconds(fallback);
    char* end = nullptr;
    errno = 0;
    unsigned long value = strtoul(configured, &end, 10);
    if (errno != 0 || end == configured || *end != '\0' || value == 0 || configured[0] == '-') {
        return std::chrono::milliseconds(fallback);
    }
    return std::chrono::milliseconds(value);
}

std::chrono::milliseconds BindTimeout() { return TimeoutSetting("PAL_RPC_BIND_TIMEOUT_MS", kDefaultBindTimeoutMs); }

std::chrono::milliseconds CallTimeout() { return TimeoutSetting("PAL_RPC_CALL_TIMEOUT_MS", kDefaultCallTimeoutMs); }

// Bounds each send and receive on the socket, so that no single system call waits past `timeout`.
bool SetSocketTimeouts(int fd, std::chrono::milliseconds timeout) {
    struct timeval value = {};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) == 0;
}

Deadline After(std::chrono::milliseconds timeout) { return std::chrono::steady_clock::now() + timeout; }
}  // namespace

struct Connection {
    Descriptor socket;
    PduReader reader;
    SyntaxId interfaceId{};
    std::vector<TransferSyntax> offered;
    uint64_t authGeneration = 0;
    TransferSyntax syntax = TransferSyntax::Ndr20;
    uint16_t contextId = 0;
    size_t xmitFragment = pdu::kMinFragment;  // what the server takes
    uint32_t nextCallId = 1;
    std::chrono::milliseconds callTimeout{kDefaultCallTimeoutMs};
    // Kept from call to call, so that large calls do not allocate, and fault in, their buffers every time.
    OutgoingStub request;     // the stub data of the last request
    FragmentBuffers sending;  // what its fragments were sent from
};

BindingState::BindingState() = default;

BindingState::~BindingState() {
    for (AffinitySlot& slot : slots) delete slot.connection.exchange(nullptr);
}

void DropIdleConnections(BindingState& binding) {
    std::vector<std::unique_ptr<Connection>> closing;
    for (BindingState::AffinitySlot& slot : binding.slots) {
        if (Connection* connection = slot.connection.exchange(nullptr)) closing.emplace_back(connection);
    }
    pal::MutexLock lock(binding.mutex);
    for (auto& connection : binding.idle) closing.push_back(std::move(connection));
    binding.idle.clear();
}

namespace {

// This thread's slot in every binding's affinity slots, handed out in turn. A thread that keeps its own
// connection keeps talking to the same server thread; connections handed from thread to thread made both
// ends migrate between cores on every call.
size_t ThreadSlot() {
    static std::atomic<size_t> next{0};
    thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % BindingState::kAffinitySlots;
    return slot;
}

// The binding each thread slot called through last. A call finds its binding here, under its slot's own lock,
// instead of under the lock of the handle table that calls on every thread would queue behind. Handles are
// never reused, so a binding remembered for a handle that is still alive and not freed is still its binding.
struct alignas(64) RecentBinding {
    pal::Mutex mutex;
    RPC_BINDING_HANDLE handle GUARDED_BY(mutex) = nullptr;
    std::weak_ptr<BindingState> binding GUARDED_BY(mutex);
};

// Never destroyed, like the handle table: the module's teardown calls after the C library's exit handlers.
RecentBinding* RecentBindings() {
    static RecentBinding* recent = new RecentBinding[BindingState::kAffinitySlots];
    return recent;
}

std::shared_ptr<BindingState> LookUpBinding(RPC_BINDING_HANDLE handle) {
    RecentBinding& recent = RecentBindings()[ThreadSlot()];
    {
        pal::MutexLock lock(recent.mutex);
        if (handle != nullptr && recent.handle == handle) {
            std::shared_ptr<BindingState> binding = recent.binding.lock();
            if (binding != nullptr && !binding->freed.load()) return binding;
        }
    }
    std::shared_ptr<BindingState> binding = FindBinding(handle);
    if (binding != nullptr) {
        pal::MutexLock lock(recent.mutex);
        recent.handle = handle;
        recent.binding = binding;
    }
    return binding;
}

bool Matches(const Connection& connection, const SyntaxId& interfaceId, const std::vector<TransferSyntax>& offered,
             uint64_t authGeneration) {
    return pdu::SameSyntax(connection.interfaceId, interfaceId) && connection.offered == offered &&
           connection.authGeneration == authGeneration;
}

// An idle connection that the server closed, or that holds bytes nobody asked for (a shutdown sent while it
// waited in the pool), is no use. A look that neither waits nor takes anything: only an open stream with nothing
// in it answers EAGAIN, as only such a stream gives a zero-timeout poll nothing, and the look costs less.
bool LooksIdle(const Connection& connection) {
    if (!connection.reader.Empty()) return false;
    uint8_t first;
    const ssize_t got =
        RetryOnInterrupt([&] { return recv(connection.socket.Get(), &first, 1, MSG_PEEK | MSG_DONTWAIT); });
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// A call's exchange that broke off, or ran out of time, after the request went out.
RPC_STATUS ReadFailure(IoResult result) {
    return result == IoResult::Malformed ? RPC_S_PROTOCOL_ERROR : RPC_S_CALL_FAILED;
}

// What a request that could not be sent means for the call, from the send's errno; 0 when the server closed the
// connection, which it does after answering a request it refuses with a fault that may still be read.
RPC_STATUS SendFailure(int error) {
    switch (error) {
        case EPIPE:
        case ECONNRESET:
            return 0;
        // Stub data the caller's memory cannot give, as when the marshalling itself reads past the buffer.
        case EFAULT:
            return static_cast<RPC_STATUS>(EXCEPTION_ACCESS_VIOLATION);
        case ENOMEM:
        case ENOBUFS:
            return RPC_S_OUT_OF_MEMORY;
        default:
            return RPC_S_CALL_FAILED;
    }
}

// Connects to the endpoint's socket, with its sends and receives bounded by the bind timeout; the status for
// what stands in the way, which the runtime's provider tells. A server whose backlog stays full for that long is
// unavailable.
RPC_STATUS Connect(const std::string& endpoint, std::chrono::milliseconds bindTimeout, Descriptor* connected) {
    std::string ignored;
    std::string directory = NcalrpcDirectory(false, &ignored);
    if (directory.empty()) {
        TraceConnectFailed(endpoint, "", RPC_S_SERVER_UNAVAILABLE, ENOENT);
        return RPC_S_SERVER_UNAVAILABLE;
    }
    std::string path;
    RPC_STATUS status = EndpointSocketPath(directory, endpoint, &path);
    if (status != RPC_S_OK) return status;
    Descriptor socketFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socketFd.Valid()) return errors::RpcStatusFromErrno(errno);
    if (!SetSocketTimeouts(socketFd.Get(), bindTimeout)) return RPC_S_OUT_OF_MEMORY;
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int result = RetryOnInterrupt(
        [&] { return connect(socketFd.Get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address); });
    if (result != 0) {
        int error = errno;
        status = errors::RpcStatusFromErrno(error);
        TraceConnectFailed(endpoint, path, static_cast<uint32_t>(status), error);
        return status;
    }
    *connected = std::move(socketFd);
    return RPC_S_OK;
}

// Offers one presentation context per transfer syntax and settles on the first the server accepts. A server
// that closes, stops part way or stays silent until `deadline` has not bound, and nothing has run: it is
// unavailable.
RPC_STATUS BindConnection(Connection& connection, Deadline deadline) {
    pdu::Bind bind;
    for (size_t i = 0; i < connection.offered.size(); ++i) {
        pdu::ContextElement context;
        context.id = static_cast<uint16_t>(i);
        context.abstractSyntax = connection.interfaceId;
        context.transferSyntaxes.push_back(WireSyntax(connection.offered[i]));
        bind.contexts.push_back(std::move(context));
    }
    uint32_t callId = connection.nextCallId++;
    if (!WriteAll(connection.socket.Get(), pdu::EncodeBind(callId, bind))) return RPC_S_SERVER_UNAVAILABLE;
    std::vector<uint8_t> reply;
    pdu::Header header;
    IoResult read = connection.reader.Read(connection.socket.Get(), pdu::kMaxFragment, &reply, &header, deadline);
    if (read == IoResult::Malformed) return RPC_S_PROTOCOL_ERROR;
    if (read != IoResult::Ok) return RPC_S_SERVER_UNAVAILABLE;
    if (header.callId != callId) return RPC_S_PROTOCOL_ERROR;
    if (header.type == pdu::kBindNak) {
        uint16_t reason = 0;
        return pdu::DecodeBindNak(reply, &reason) ? pdu::RpcStatusFromBindNak(reason) : RPC_S_PROTOCOL_ERROR;
    }
    pdu::BindAck ack;
    if (header.type != pdu::kBindAck || !pdu::DecodeBindAck(reply, &ack) ||
        ack.results.size() != bind.contexts.size() || ack.maxRecvFrag < pdu::kMinFragment ||
        ack.maxXmitFrag < pdu::kMinFragment) {
        return RPC_S_PROTOCOL_ERROR;
    }
    bool unknownInterface = false;
    for (size_t i = 0; i < ack.results.size(); ++i) {
        const pdu::ContextResult& result = ack.results[i];
        if (result.result == pdu::kAcceptance) {
            if (!pdu::SameSyntax(result.transferSyntax, WireSyntax(connection.offered[i]))) return RPC_S_PROTOCOL_ERROR;
            connection.syntax = connection.offered[i];
            connection.contextId = bind.contexts[i].id;
            connection.xmitFragment = std::min<size_t>(pdu::kMaxFragment, ack.maxRecvFrag);
            return RPC_S_OK;
        }
        if (result.reason == pdu::kAbstractSyntaxNotSupported) unknownInterface = true;
    }
    return unknownInterface ? RPC_S_UNKNOWN_IF : RPC_S_UNSUPPORTED_TRANS_SYN;
}

// Gives a connection that completed its exchange back to its binding: into this thread's slot, the one there
// before it (another thread's, of the same slot) into the idle list. A binding freed or re-authenticated
// meanwhile gets nothing back; one freed after the check has its slot emptied by whichever side comes second.
void GiveBack(BindingState& binding, std::unique_ptr<Connection> connection) {
    const uint64_t generation = connection->authGeneration;
    if (binding.freed.load() || generation != binding.authGeneration.load()) return;
    // An idle connection keeps the buffers of calls of the usual sizes, not those of the largest one it made,
    // and nothing of the caller's.
    connection->request.borrowed.clear();
    if (connection->request.bytes.capacity() > kKeptBufferSize) std::vector<uint8_t>().swap(connection->request.bytes);
    connection->reader.Trim(kKeptBufferSize);
    std::atomic<Connection*>& slot = binding.slots[ThreadSlot()].connection;
    std::unique_ptr<Connection> displaced(slot.exchange(connection.release()));
    if (displaced != nullptr) {
        pal::MutexLock lock(binding.mutex);
        if (!binding.freed.load()) binding.idle.push_back(std::move(displaced));
    }
    if (binding.freed.load() || generation != binding.authGeneration.load()) {
        std::unique_ptr<Connection> late(slot.exchange(nullptr));
    }
}

class PooledChannel : public ClientChannel {
public:
    PooledChannel(std::shared_ptr<BindingState> binding, std::unique_ptr<Connection> connection)
        : binding_(std::move(binding)), connection_(std::move(connection)) {}

    ~PooledChannel() override {
        if (healthy_ && !shutDown_) GiveBack(*binding_, std::move(connection_));
    }

    TransferSyntax Syntax() const override { return connection_->syntax; }

    OutgoingStub& RequestBuffer() override { return connection_->request; }

    Stub Call(uint16_t opnum, const OutgoingStub& request, size_t largestResponse) override {
        if (!healthy_) RaiseStatus(RPC_S_CALL_FAILED);
        // Until the exchange completes the connection is in an unknown state; any raise leaves it unpooled.
        healthy_ = false;
        Connection& connection = *connection_;
        const Deadline deadline = After(connection.callTimeout);
        uint32_t callId = connection.nextCallId++;
        const GUID* object = binding_->hasObject ? &binding_->object : nullptr;
        const bool sent = SendFragments(connection.socket.Get(),
                                        {pdu::kRequest, callId, connection.contextId, opnum, object}, request,
                                        connection.xmitFragment, &connection.sending);
        // A server that refuses a request part way through answers with a fault before it closes: read it. Any
        // other failed send ends the call now; the server waits for the rest of a request that never comes.
        if (!sent) {
            const RPC_STATUS failure = SendFailure(errno);
            if (failure != 0) RaiseStatus(failure);
        }
        // The response is read where it lies in the reader's buffer, its fragments joined there.
        size_t received = 0;
        for (bool first = true;;) {
            // The server may have run the call: running out of time is a failed call, not an absent server.
            if ((!first || shutDown_) && std::chrono::steady_clock::now() >= deadline) RaiseStatus(RPC_S_CALL_FAILED);
            pdu::Header head;
            pdu::PduView fragment(nullptr, 0);
            IoResult read = first ? connection.reader.Next(connection.socket.Get(), pdu::kMaxFragment, &fragment,
                                                           &head, deadline)
                                  : connection.reader.NextFragment(connection.socket.Get(), pdu::kMaxFragment,
                                                                   &fragment, &head, deadline);
            if (read != IoResult::Ok) RaiseStatus(sent ? ReadFailure(read) : RPC_S_CALL_FAILED);
            // The server takes no new calls on this connection; the one in flight still gets its answer.
            if (head.type == pdu::kShutdown) {
                shutDown_ = true;
                continue;
            }
            if (head.callId != callId) RaiseStatus(RPC_S_PROTOCOL_ERROR);
            if (head.type == pdu::kFault) {
                pdu::Fault fault;
                if (!pdu::DecodeFault(fragment, &fault)) RaiseStatus(RPC_S_PROTOCOL_ERROR);
                TraceFaultReceived(binding_->endpoint, opnum, fault.status, fault.wireStatus);
                RaiseStatus(fault.status != 0 ? static_cast<RPC_STATUS>(fault.status) : RPC_S_CALL_FAILED);
            }
            pdu::Response part;
            if (!sent || head.type != pdu::kResponse || !pdu::DecodeResponse(fragment, &part) ||
                part.contextId != connection.contextId || ((head.flags & pdu::kFirstFrag) != 0) != first) {
                RaiseStatus(sent ? RPC_S_PROTOCOL_ERROR : RPC_S_CALL_FAILED);
            }
            // More than the call can take back would be refused once complete; a server that keeps sending
            // fragments is refused before it fills memory.
            if (part.stubSize > largestResponse - received) RaiseStatus(RPC_X_BAD_STUB_DATA);
            received += part.stubSize;
            if (first) {
                connection.reader.StartJoin(part.stub);
            } else {
                connection.reader.Join(part.stub, part.stubSize);
            }
            if ((head.flags & pdu::kLastFrag) != 0) break;
            first = false;
        }
        healthy_ = true;
        size_t size = 0;
        const uint8_t* stub = connection.reader.Joined(&size);
        return {stub, size};
    }

private:
    std::shared_ptr<BindingState> binding_;
    std::unique_ptr<Connection> connection_;
    bool healthy_ = true;
    bool shutDown_ = false;  // the server sent a shutdown: the next call opens another connection
};

}  // namespace

std::unique_ptr<ClientChannel> ClientChannel::Open(RPC_BINDING_HANDLE handle, const SyntaxId& interfaceId,
                                                   const std::vector<TransferSyntax>& offered) {
    std::shared_ptr<BindingState> binding = LookUpBinding(handle);
    if (binding == nullptr) RaiseStatus(RPC_S_INVALID_BINDING);
    if (offered.empty()) RaiseStatus(RPC_S_UNSUPPORTED_TRANS_SYN);
    // This thread's own connection first, without the lock; one for another interface or syntaxes goes to the
    // idle list for the callers it suits.
    std::unique_ptr<Connection> connection(binding->slots[ThreadSlot()].connection.exchange(nullptr));
    const uint64_t currentGeneration = binding->authGeneration.load();
    if (connection != nullptr && connection->authGeneration == currentGeneration && LooksIdle(*connection)) {
        if (Matches(*connection, interfaceId, offered, currentGeneration)) {
            return std::make_unique<PooledChannel>(std::move(binding), std::move(connection));
        }
        pal::MutexLock lock(binding->mutex);
        if (!binding->freed.load()) binding->idle.push_back(std::move(connection));
    }
    connection.reset();  // one that was no use is closed here, outside the lock
    // Else the newest matching one in the idle list; the check that it is still open is outside the lock.
    bool checkPrincipal;
    uid_t principalUid;
    uint64_t authGeneration;
    for (;;) {
        {
            pal::MutexLock lock(binding->mutex);
            checkPrincipal = binding->checkPrincipal;
            principalUid = binding->principalUid;
            authGeneration = binding->authGeneration.load();
            auto newest = std::find_if(binding->idle.rbegin(), binding->idle.rend(), [&](const auto& idle) {
                return Matches(*idle, interfaceId, offered, authGeneration);
            });
            if (newest == binding->idle.rend()) break;
            connection = std::move(*newest);
            binding->idle.erase(std::next(newest).base());
        }
        if (LooksIdle(*connection)) break;
        connection.reset();
    }
    if (connection != nullptr) return std::make_unique<PooledChannel>(std::move(binding), std::move(connection));

    connection = std::make_unique<Connection>();
    connection->interfaceId = interfaceId;
    connection->offered = offered;
    connection->authGeneration = authGeneration;
    connection->callTimeout = CallTimeout();
    const std::chrono::milliseconds bindTimeout = BindTimeout();
    const Deadline bindDeadline = After(bindTimeout);
    RPC_STATUS status = Connect(binding->endpoint, bindTimeout, &connection->socket);
    if (status != RPC_S_OK) RaiseStatus(status);
    if (checkPrincipal) {
        // Before anything is sent: the server must run as the principal the binding names.
        struct ucred peer = {};
        socklen_t size = sizeof peer;
        bool known =
            getsockopt(connection->socket.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer;
        bool matches = known && peer.uid == principalUid;
        TraceServerIdentity(binding->endpoint, known ? peer.uid : static_cast<uid_t>(-1), principalUid,
                            matches ? RPC_S_OK : RPC_S_ACCESS_DENIED);
        if (!matches) RaiseStatus(RPC_S_ACCESS_DENIED);
    }
    status = BindConnection(*connection, bindDeadline);
    if (status != RPC_S_OK) {
        TraceBindRefused(binding->endpoint, static_cast<uint32_t>(status));
        RaiseStatus(status);
    }
    if (!SetSocketTimeouts(connection->socket.Get(), connection->callTimeout)) RaiseStatus(RPC_S_OUT_OF_MEMORY);
    return std::make_unique<PooledChannel>(std::move(binding), std::move(connection));
}

}  // namespace pal::rpc
