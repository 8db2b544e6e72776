// What the RPC runtime's sources share beneath the contract: the ncalrpc directory and endpoint paths, PDU
// framing over stream sockets, binding state with its connection pool, and raising a status.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pal/rpc.h"
#include "rpc_pdu.h"

namespace pal::rpc {

// The ncalrpc directory: setting PAL_NCALRPC_DIR, read at each call; else /run/agent-rpc where usable (a
// listener running as root creates it, mode 0755); else a per-user directory of mode 0700 under
// XDG_RUNTIME_DIR or /tmp. A listener creates a missing directory (mode 0700); a client creates nothing and
// refuses a per-user directory that is not private to it, since whoever owns it could stand in for the service.
// Empty, with a message in `error`, when no usable directory exists.
std::string NcalrpcDirectory(bool forListening, std::string* error);

// Refuses, with RPC_S_INVALID_ENDPOINT_FORMAT, an endpoint name that is empty, ".", "..", holds '/' or NUL, is
// not UTF-8 from valid UTF-16, or would not fit a socket address inside `directory`.
RPC_STATUS EndpointSocketPath(const std::string& directory, const std::string& endpoint, std::string* path);

enum class IoResult { Ok, Closed, Failed, Malformed };

// Reads the PDUs of one connection through a buffer, so that a header and its body usually arrive in one recv.
class PduReader {
public:
    // One PDU of at most `maxFragment` bytes. Closed: end of stream before its first byte.
    IoResult Read(int fd, size_t maxFragment, std::vector<uint8_t>* pdu, pdu::Header* header);
    // Nothing read ahead is waiting.
    bool Empty() const { return begin_ == end_; }

private:
    // Buffers at least `needed` bytes; the count buffered when the stream ends or fails first.
    size_t Fill(int fd, size_t needed);

    std::vector<uint8_t> buffer_;
    size_t begin_ = 0;
    size_t end_ = 0;
};
// Writes all of `head`, then all of `body`, without SIGPIPE for a peer that went away.
bool WriteAll(int fd, const std::vector<uint8_t>& head, const uint8_t* body = nullptr, size_t bodySize = 0);

struct Connection;  // one bound connection, owned by rpc_transport.cpp

// A binding handle's state. The handle table keeps it alive; calls in flight hold it too, so a freed binding
// stays valid memory until they end, but `freed` stops them pooling their connections in it.
struct BindingState {
    BindingState();
    ~BindingState();  // closes the idle connections

    std::string endpoint;  // validated name
    bool hasObject = false;
    GUID object{};

    // Changed under the mutex; read without it by calls that give a connection back.
    std::atomic<bool> freed{false};
    std::atomic<uint64_t> authGeneration{0};  // connections verified under older auth info are not pooled again

    std::mutex mutex;  // guards everything below
    bool checkPrincipal = false;
    uid_t principalUid = 0;
    std::vector<std::unique_ptr<Connection>> idle;

    // One idle connection per calling thread (by the thread's slot number), taken and given back without the
    // mutex: with the mutex on every call, calls on many threads queue behind each other. What does not fit
    // goes to `idle`.
    struct alignas(64) AffinitySlot {
        std::atomic<Connection*> connection{nullptr};
    };
    static constexpr size_t kAffinitySlots = 64;
    AffinitySlot slots[kAffinitySlots];
};

// Closes the binding's idle connections: it was freed, or its authentication changed.
void DropIdleConnections(BindingState& binding);

// The live binding of a handle, or null for a null, freed or foreign one.
std::shared_ptr<BindingState> FindBinding(RPC_BINDING_HANDLE handle);

// Throws the platform's structured exception with `status` as its code.
[[noreturn]] void RaiseStatus(RPC_STATUS status);

}  // namespace pal::rpc
