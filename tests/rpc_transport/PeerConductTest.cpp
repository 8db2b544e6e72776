// What a DCE peer expects of the runtime beyond single PDUs, checked on the bytes the listener answers a raw
// client: a cancel is ignored and an orphaned call dropped, both keeping the connection; and of the client: a
// server's shutdown ends the use of its connection for new calls, not the call in flight.
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "RpcTestSupport.h"
#include "rpc/wire/wire.h"

namespace pdu = pal::rpc::pdu;

namespace {

// A PDU of the common header alone, as co_cancel, orphaned and shutdown are sent without authentication.
std::vector<uint8_t> HeaderOnly(uint8_t type, uint32_t callId) {
    return {5, 0, type, pdu::kFirstFrag | pdu::kLastFrag, 0x10, 0, 0, 0, 16, 0, 0, 0,
            static_cast<uint8_t>(callId), static_cast<uint8_t>(callId >> 8), static_cast<uint8_t>(callId >> 16),
            static_cast<uint8_t>(callId >> 24)};
}

std::vector<uint8_t> Request(uint32_t callId, uint8_t flags, const std::vector<uint8_t>& stub) {
    return pdu::EncodeRequest(callId, flags, static_cast<uint32_t>(stub.size()), 0, kEcho, nullptr, stub.data(),
                              stub.size());
}

std::vector<uint8_t> Concatenated(const std::vector<std::vector<uint8_t>>& pdus) {
    std::vector<uint8_t> bytes;
    for (const auto& one : pdus) bytes.insert(bytes.end(), one.begin(), one.end());
    return bytes;
}

// What the listener sends back: a PDU's type and call id.
struct Answer {
    uint8_t type;
    uint32_t callId;
};

struct ConductCase {
    const char* name;
    std::vector<std::vector<uint8_t>> sent;  // after the bind
    std::vector<Answer> answers;             // in order, and nothing else
};

// Each row on a fresh bound connection: the answers come as listed, and the connection then serves a call.
TEST(PeerConduct, ListenerAnswersCancelsAndOrphansAndKeepsTheConnection) {
    const std::vector<uint8_t> stub = Pattern(64);
    const std::vector<uint8_t> firstHalf(stub.begin(), stub.begin() + 32);
    const std::vector<uint8_t> secondHalf(stub.begin() + 32, stub.end());
    const ConductCase cases[] = {
        {"co_cancel with no call", {HeaderOnly(pdu::kCoCancel, 5)}, {}},
        {"co_cancel between the fragments of a call",
         {Request(5, pdu::kFirstFrag, firstHalf), HeaderOnly(pdu::kCoCancel, 5), Request(5, pdu::kLastFrag, secondHalf)},
         {{pdu::kResponse, 5}}},
        {"co_cancel right after the call", {Request(5, pdu::kFirstFrag | pdu::kLastFrag, stub), HeaderOnly(pdu::kCoCancel, 5)},
         {{pdu::kResponse, 5}}},
        {"orphaned between the fragments of a call", {Request(5, pdu::kFirstFrag, firstHalf), HeaderOnly(pdu::kOrphaned, 5)},
         {}},
        {"orphaned with no call", {HeaderOnly(pdu::kOrphaned, 7)}, {}},
        {"orphaned after the call was answered", {Request(5, pdu::kFirstFrag | pdu::kLastFrag, stub), HeaderOnly(pdu::kOrphaned, 5)},
         {{pdu::kResponse, 5}}},
    };
    std::string endpoint = UniqueEndpoint("conduct");
    EchoServer server(endpoint);
    ASSERT_TRUE(server.started()) << server.error();
    for (const ConductCase& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = ConnectRaw(endpoint);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(BindRaw(fd));
        ASSERT_TRUE(SendBytes(fd, Concatenated(c.sent)));
        for (const Answer& expected : c.answers) {
            std::vector<uint8_t> reply;
            ASSERT_TRUE(ReadPduRaw(fd, &reply, 5000));
            EXPECT_EQ(reply[2], expected.type);
            EXPECT_EQ(CallIdOf(reply), expected.callId);
        }
        // Nothing more for what was sent, and the next call is served on the same connection.
        ASSERT_TRUE(SendBytes(fd, Request(9, pdu::kFirstFrag | pdu::kLastFrag, stub)));
        std::vector<uint8_t> reply;
        ASSERT_TRUE(ReadPduRaw(fd, &reply, 5000)) << "the connection was closed";
        EXPECT_EQ(reply[2], pdu::kResponse);
        EXPECT_EQ(CallIdOf(reply), 9u);
        close(fd);
    }
}

// Whether the client closed the connection within a few seconds, reading past anything it sends.
bool ClientClosesSoon(int fd) {
    std::vector<uint8_t> ignored;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        struct pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, 100) != 1) continue;
        uint8_t byte[512];
        if (recv(fd, byte, sizeof byte, 0) <= 0) return true;
    }
    return false;
}

enum class ShutdownAt { BeforeTheFirstResponse, AfterTheFirstResponse, BeforeTheSecondResponse };

// The server sends a shutdown on its first connection at `when`: every call still completes, the call in
// flight on that connection included, and the calls after it go on a new connection.
TEST(PeerConduct, ClientTakesAServersShutdownAsNoNewCallsOnTheConnection) {
    struct Case {
        const char* name;
        ShutdownAt when;
        int callsOnTheFirst;  // of three
    } cases[] = {
        {"before the first response", ShutdownAt::BeforeTheFirstResponse, 1},
        {"after the first response, on the idle connection", ShutdownAt::AfterTheFirstResponse, 1},
        {"before the second response", ShutdownAt::BeforeTheSecondResponse, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string endpoint = UniqueEndpoint("shutdown");
        int connection = 0;
        int served[2] = {0, 0};
        bool firstClosed = false;
        RawPeer peer(
            endpoint,
            [&](int fd) {
                const int index = connection++;
                std::vector<uint8_t> bind;
                if (!ReadPduRaw(fd, &bind) || !SendBytes(fd, AckFor(bind))) return;
                for (;;) {
                    if (index == 0 && served[0] == c.callsOnTheFirst) {
                        firstClosed = ClientClosesSoon(fd);
                        return;
                    }
                    std::vector<uint8_t> request;
                    if (!ReadPduRaw(fd, &request)) return;
                    const bool last = index == 0 && served[0] + 1 == c.callsOnTheFirst;
                    if (last && c.when != ShutdownAt::AfterTheFirstResponse) {
                        SendBytes(fd, HeaderOnly(pdu::kShutdown, 0));
                    }
                    const uint8_t stub[4] = {1, 2, 3, 4};
                    SendBytes(fd, pdu::EncodeResponse(CallIdOf(request), pdu::kFirstFrag | pdu::kLastFrag, 4, 0, stub, 4));
                    if (last && c.when == ShutdownAt::AfterTheFirstResponse) SendBytes(fd, HeaderOnly(pdu::kShutdown, 0));
                    ++served[index];
                }
            },
            2);
        ASSERT_TRUE(peer.listening());
        {
            BindingHandle binding(endpoint);
            for (int call = 0; call < 3; ++call) {
                EXPECT_EQ(Exchange(binding.handle(), kEcho, {1, 2, 3, 4}, {TransferSyntax::Ndr20}).status, RPC_S_OK)
                    << "call " << call;
                // Lets a shutdown sent after an answer arrive before the next call looks at the connection.
                if (c.when == ShutdownAt::AfterTheFirstResponse) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        peer.Join();
        EXPECT_TRUE(firstClosed) << "the client let go of the connection the server shut down";
        EXPECT_EQ(served[0], c.callsOnTheFirst);
        EXPECT_EQ(served[1], 3 - c.callsOnTheFirst);
    }
}

}  // namespace
