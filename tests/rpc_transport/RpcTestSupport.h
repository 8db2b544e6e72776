// Helpers of the transport tests: a private ncalrpc directory, bindings, calls inside a guard, an echo
// listener with scripted behaviours, and a raw socket peer for exchanges the real parts never produce.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BindingHandle.h"
#include "ScratchDirectory.h"
#include "pal/rpc.h"
#include "rpc/client/client.h"
#include "rpc/server/server.h"

using pal::rpc::TransferSyntax;

// The interface the tests call; any other is unknown to the echo listener.
extern const pal::rpc::SyntaxId kTestInterface;
extern const pal::rpc::SyntaxId kOtherInterface;

// The ncalrpc directory of this test process (PAL_NCALRPC_DIR), made private before the first test.
std::string TestDirectory();
// An endpoint name no other test of this process uses.
std::string UniqueEndpoint(const std::string& stem);

std::u16string Wide(const std::string& text);

struct CallResult {
    RPC_STATUS status = RPC_S_OK;  // the code of the exception raised, or 0
    std::vector<uint8_t> reply;
    TransferSyntax syntax = TransferSyntax::Ndr20;
};

// Opens a channel and makes one call inside a guard, as the module's inner guards do.
CallResult Exchange(RPC_BINDING_HANDLE binding, uint16_t opnum, const std::vector<uint8_t>& request,
                    const std::vector<TransferSyntax>& offered = {TransferSyntax::Ndr20, TransferSyntax::Ndr64},
                    const pal::rpc::SyntaxId& interfaceId = kTestInterface, size_t largestResponse = SIZE_MAX);

std::vector<uint8_t> Pattern(size_t size, uint8_t seed = 1);

// Operation numbers of the echo listener's behaviours; any other opnum echoes the stub data.
enum EchoOpnum : uint16_t {
    kEcho = 0,
    kFaultWithStatus = 1,  // faults with the 32-bit little-endian status the request carries
    kDrop = 2,             // closes the connection instead of answering
    kGather = 3,           // waits (generously) until `gatherTarget` calls were in the dispatch at once, then echoes
    kHold = 4,             // waits until Release(), then echoes
};

class EchoServer {
public:
    explicit EchoServer(const std::string& endpoint) : EchoServer(Options(endpoint)) {}
    explicit EchoServer(const pal::rpc::ListenerOptions& options);
    ~EchoServer();
    bool started() const { return listener_ != nullptr; }
    const std::string& error() const { return error_; }
    void Stop();

    int calls() const { return calls_.load(); }
    int maxInFlight() const { return maxInFlight_.load(); }
    uid_t lastUid() const { return lastUid_.load(); }
    TransferSyntax lastSyntax() const { return lastSyntax_.load(); }
    void SetGatherTarget(int target) { gatherTarget_ = target; }
    // Waits until a kHold call is in the dispatch; false on timeout.
    bool WaitForHeld();
    void Release();

    // Listens on `endpoint` for the test interface, both syntaxes.
    static pal::rpc::ListenerOptions Options(const std::string& endpoint);

private:
    pal::rpc::ServerReply Dispatch(const pal::rpc::ServerRequest& request);

    std::atomic<int> calls_{0};
    std::atomic<int> inFlight_{0};
    std::atomic<int> maxInFlight_{0};
    std::atomic<uid_t> lastUid_{static_cast<uid_t>(-1)};
    std::atomic<TransferSyntax> lastSyntax_{TransferSyntax::Ndr20};
    std::mutex mutex_;
    std::condition_variable changed_;
    int gatherTarget_ = 1;
    bool gathered_ = false;
    bool held_ = false;
    bool released_ = false;
    std::string error_;
    std::unique_ptr<pal::rpc::Listener> listener_;
};

// A listening socket at an endpoint, served by a script on its own thread, one connection at a time, for the
// first `connections` connections.
class RawPeer {
public:
    using Script = std::function<void(int fd)>;
    RawPeer(const std::string& endpoint, Script script, int connections = 1);
    ~RawPeer();
    bool listening() const { return fd_ >= 0; }
    // Waits for the script to finish with its connection.
    void Join();

private:
    int fd_ = -1;
    std::string path_;
    std::thread thread_;
};

// Raw socket helpers for scripts and raw clients.
int ConnectRaw(const std::string& endpoint);
bool SendBytes(int fd, const std::vector<uint8_t>& bytes);
// The same a few bytes at a time, each piece its own send, with a pause between them.
bool SendInPieces(int fd, const std::vector<uint8_t>& bytes, size_t piece);
// `stub` cut into requests (or responses) of call `callId` whose stub data have the sizes `sizes` (the last
// fragment takes what remains), first and last flags set as a message of them has them; requests carry
// `object` when it is not null.
std::vector<uint8_t> Fragmented(uint8_t type, uint32_t callId, uint16_t opnum, const GUID* object,
                                const std::vector<uint8_t>& stub, const std::vector<size_t>& sizes);
// Reads one PDU; false on end of stream or a malformed header. Waits at most `timeoutMs`.
bool ReadPduRaw(int fd, std::vector<uint8_t>* pdu, int timeoutMs = 10000);
// A bind of the test interface over NDR 2.0.
std::vector<uint8_t> TestBind(uint32_t callId);
// Binds a raw client connection to the test interface over NDR 2.0; false unless the bind was accepted.
bool BindRaw(int fd);
// What the listener answers a bind; the reason of a bind_nak, or -1 for a bind_ack, -2 for nothing.
int BindAnswer(int fd, const std::vector<uint8_t>& bind);
// Nothing has arrived on the connection, not even its end.
bool StillOpen(int fd);
// A scripted server's bind_ack for `bindPdu`: its first context accepted with NDR 2.0, the others refused.
std::vector<uint8_t> AckFor(const std::vector<uint8_t>& bindPdu);
uint32_t CallIdOf(const std::vector<uint8_t>& pdu);
