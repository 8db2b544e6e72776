// Servers that stall or flood: a bind never answered, a request never answered, a PDU cut off, fragments that
// never end. Each call ends with its status instead of waiting or storing without end, and the client drops the
// connection.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "AgentRpcInterface.h"
#include "RpcTestSupport.h"
#include "rpc/wire/pdu.h"

namespace pdu = pal::rpc::pdu;

namespace {

// Holds the connection, reading whatever comes, until the client closes it; false if it is still open after
// `timeoutMs`.
bool ClientClosed(int fd, int timeoutMs = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t sink[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        struct pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left.count())) != 1) return false;
        ssize_t got = recv(fd, sink, sizeof sink, 0);
        if (got <= 0) return true;
    }
}

struct StallCase {
    const char* name;
    std::function<void(int fd)> stall;  // what the server does after it has read the client's last PDU
};

// Runs the script against a fresh binding: the call's status, and whether the server saw the client close.
struct Outcome {
    RPC_STATUS status;
    bool closed;
};

Outcome CallScripted(const std::function<void(int fd)>& script, size_t largestResponse = SIZE_MAX) {
    std::string endpoint = UniqueEndpoint("hostile");
    std::atomic<bool> closed{false};
    RawPeer peer(endpoint, [&](int fd) {
        script(fd);
        closed = ClientClosed(fd);
    });
    EXPECT_TRUE(peer.listening());
    BindingHandle binding(endpoint);
    RPC_STATUS status = Exchange(binding.handle(), kEcho, {1, 2, 3, 4}, {TransferSyntax::Ndr20, TransferSyntax::Ndr64},
                                 kTestInterface, largestResponse)
                            .status;
    peer.Join();
    return {status, closed.load()};
}

// A server that takes the connection but does not complete the bind has not bound: it is unavailable, which
// sends the module's calls to the other endpoint.
TEST(HostilePeer, ServerThatDoesNotCompleteTheBindIsUnavailable) {
    ScopedSetting bindTimeout("PAL_RPC_BIND_TIMEOUT_MS", "300");
    const StallCase cases[] = {
        {"never answers the bind", [](int) {}},
        {"stops inside the bind_ack header",
         [](int fd) {
             pdu::BindAck ack;
             std::vector<uint8_t> whole = pdu::EncodeBindAck(1, ack);
             SendBytes(fd, std::vector<uint8_t>(whole.begin(), whole.begin() + 10));
         }},
    };
    for (const StallCase& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = CallScripted([&](int fd) {
            std::vector<uint8_t> bind;
            if (ReadPduRaw(fd, &bind)) c.stall(fd);
        });
        EXPECT_EQ(outcome.status, RPC_S_SERVER_UNAVAILABLE);
        EXPECT_TRUE(outcome.closed);
    }
}

// After the request went out the server may have run the call: the status is a failed call, which moves no
// selector, and the connection is not used again.
TEST(HostilePeer, ServerThatDoesNotFinishTheResponseFailsTheCallWithinTheCallTimeout) {
    ScopedSetting callTimeout("PAL_RPC_CALL_TIMEOUT_MS", "300");
    const uint8_t stub[64] = {};
    const StallCase cases[] = {
        {"never answers the request", [](int) {}},
        {"stops inside the response header",
         [&](int fd) {
             std::vector<uint8_t> whole = pdu::EncodeResponse(1, 3, 4, 0, stub, 4);
             SendBytes(fd, std::vector<uint8_t>(whole.begin(), whole.begin() + 10));
         }},
        {"stops inside the stub data",
         [&](int fd) {
             std::vector<uint8_t> whole = pdu::EncodeResponse(2, 3, sizeof stub, 0, stub, sizeof stub);
             whole.resize(whole.size() - 20);
             SendBytes(fd, whole);
         }},
        {"sends the response a byte at a time, slower than the timeout allows",
         [&](int fd) {
             std::vector<uint8_t> whole = pdu::EncodeResponse(2, 3, sizeof stub, 0, stub, sizeof stub);
             for (uint8_t byte : whole) {
                 if (!SendBytes(fd, {byte})) return;
                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
             }
         }},
    };
    for (const StallCase& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = CallScripted([&](int fd) {
            std::vector<uint8_t> bind;
            std::vector<uint8_t> request;
            if (ReadPduRaw(fd, &bind) && SendBytes(fd, AckFor(bind)) && ReadPduRaw(fd, &request)) c.stall(fd);
        });
        EXPECT_EQ(outcome.status, RPC_S_CALL_FAILED);
        EXPECT_TRUE(outcome.closed);
    }
}

// Answers the bind and the request with response fragments that never carry the last flag, until the client
// closes the connection or a gibibyte has gone; counts the stub bytes sent.
std::function<void(int fd)> EndlessResponse(size_t* sent) {
    return [sent](int fd) {
        std::vector<uint8_t> bind;
        std::vector<uint8_t> request;
        if (!ReadPduRaw(fd, &bind) || !SendBytes(fd, AckFor(bind)) || !ReadPduRaw(fd, &request)) return;
        std::vector<uint8_t> stub(pdu::kMaxFragment - pdu::kResponseHeaderSize);
        for (bool first = true; *sent < (size_t{1} << 30); first = false) {
            std::vector<uint8_t> fragment = pdu::EncodeResponse(CallIdOf(request), first ? pdu::kFirstFrag : 0,
                                                                0x7fffffff, 0, stub.data(), stub.size());
            if (!SendBytes(fd, fragment)) return;
            *sent += stub.size();
        }
    };
}

// What a server gets into the socket before the client closes it: the bound and the socket's buffers.
constexpr size_t kSocketSlack = 8 << 20;

// Fragments that never carry the last flag: the client stops at the most the call can take back, instead of
// storing whatever the server sends.
TEST(HostilePeer, FragmentsWithoutTheLastFlagAreRefusedPastTheLargestResponse) {
    constexpr size_t kLargest = 1 << 20;
    size_t sent = 0;
    Outcome outcome = CallScripted(EndlessResponse(&sent), kLargest);
    EXPECT_EQ(outcome.status, RPC_X_BAD_STUB_DATA);
    EXPECT_TRUE(outcome.closed);
    EXPECT_LT(sent, kLargest + kSocketSlack);
}

// The module's own call: what a response may carry follows from the call's buffer, so a 4 KiB request stops
// an endless response after a few fragments.
TEST(HostilePeer, TheServiceCallBoundsAnEndlessResponseByItsBuffer) {
    std::string endpoint = UniqueEndpoint("endless");
    size_t sent = 0;
    RawPeer peer(endpoint, EndlessResponse(&sent));
    ASSERT_TRUE(peer.listening());
    BindingHandle binding(endpoint);
    std::vector<BYTE> buffer(4096, 0x42);
    DWORD status = 0;
    RpcTryExcept {
        NdrClientCall3(const_cast<MIDL_STUBLESS_PROXY_INFO*>(&AgentRpcInterface_ProxyInfo), AgentRpcOpnum_AgentRequest,
                       nullptr, binding.handle(), 1, static_cast<int>(buffer.size()), buffer.data());
    }
    RpcExcept(EXCEPTION_EXECUTE_HANDLER) { status = RpcExceptionCode(); }
    RpcEndExcept
    peer.Join();
    EXPECT_EQ(status, static_cast<DWORD>(RPC_X_BAD_STUB_DATA));
    EXPECT_LT(sent, kSocketSlack);
    EXPECT_EQ(buffer, std::vector<BYTE>(4096, 0x42)) << "nothing written back";
}

}  // namespace
