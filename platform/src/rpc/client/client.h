// What the RPC client's sources share: the channel that carries one call's stub data over a bound connection,
// and binding state with its connection pool.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "mutex.h"
#include "pal/rpc.h"
#include "rpc/wire/framing.h"
#include "seh.h"

namespace pal::rpc {

// One call's use of a bound connection, taken from the binding's pool (or newly connected, bound and
// authenticated) by Open, and given back when the channel is destroyed after a complete exchange. A
// connection on which anything failed is closed, never pooled again.
class PAL_RPC_INTERNAL ClientChannel {
public:
    // Raises RPC_S_INVALID_BINDING for a null or freed binding, RPC_S_SERVER_UNAVAILABLE when nothing listens
    // or the server does not complete the bind within a few seconds,
    // RPC_S_ACCESS_DENIED when the server is not the principal the binding requires, RPC_S_UNKNOWN_IF when
    // the server accepts neither offered syntax for the interface. `offered` lists the syntaxes to offer, in
    // order of preference.
    static std::unique_ptr<ClientChannel> Open(RPC_BINDING_HANDLE binding, const SyntaxId& interfaceId,
                                               const std::vector<TransferSyntax>& offered);
    virtual ~ClientChannel() = default;

    // The syntax the server accepted on this connection.
    virtual TransferSyntax Syntax() const = 0;

    // A request kept with the connection to marshal into, so that large calls do not allocate, and fault in,
    // a new buffer every time.
    virtual OutgoingStub& RequestBuffer() = 0;

    // Where a response's stub data was received: in the connection's read buffer, its fragments joined there.
    struct Stub {
        const uint8_t* data;
        size_t size;
    };

    // Sends one request and returns the response's stub data. A fault PDU raises its status; a broken or
    // malformed exchange raises RPC_S_CALL_FAILED (or RPC_S_PROTOCOL_ERROR for a malformed PDU), and so does a
    // call that has not ended within the call timeout (setting PAL_RPC_CALL_TIMEOUT_MS); stub data beyond
    // `largestResponse` bytes raises RPC_X_BAD_STUB_DATA as it arrives. Each leaves the connection closed.
    // The response stays valid until the channel is destroyed.
    virtual Stub Call(uint16_t opnum, const OutgoingStub& request, size_t largestResponse) = 0;
};

struct Connection;  // one bound connection, defined in channel.cpp

// A binding handle's state. The handle registry keeps it alive; calls in flight hold it too, so a freed binding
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

    pal::Mutex mutex;  // guards everything below
    bool checkPrincipal GUARDED_BY(mutex) = false;
    uid_t principalUid GUARDED_BY(mutex) = 0;
    std::vector<std::unique_ptr<Connection>> idle GUARDED_BY(mutex);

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

}  // namespace pal::rpc
