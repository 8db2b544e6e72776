// What a DCE peer expects of the runtime beyond single PDUs, checked on the bytes the listener answers a raw
// client: a cancel is ignored and an orphaned call dropped, both keeping the connection; a protocol violation is
// answered before the connection goes; a call that did not run says so; association groups and fragment sizes
// follow the rules. And of the client: a server's shutdown ends the use of its connection for new calls, not the
// call in flight.
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "RpcTestSupport.h"
#include "rpc/wire/pdu.h"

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

std::vector<uint8_t> TestBind(uint32_t callId, uint32_t assocGroup = 0, uint16_t maxFragment = pdu::kMaxFragment) {
    pdu::Bind bind;
    bind.assocGroup = assocGroup;
    bind.maxXmitFrag = maxFragment;
    bind.maxRecvFrag = maxFragment;
    bind.contexts.push_back({0, kTestInterface, {pal::rpc::kNdr20Syntax}});
    return pdu::EncodeBind(callId, bind);
}

std::vector<uint8_t> StatusStub(uint32_t status) {
    std::vector<uint8_t> stub(4);
    memcpy(stub.data(), &status, 4);
    return stub;
}

uint32_t Le32(const std::vector<uint8_t>& bytes, size_t at) {
    uint32_t value;
    memcpy(&value, bytes.data() + at, 4);
    return value;
}

constexpr uint32_t kNcaProtoError = 0x1C01000B;
constexpr uint32_t kNcaOpRangeError = 0x1C010002;

// What the listener sends back: a PDU's type and call id, and for a fault its NCA status and whether it says the
// call did not run, for a bind_nak its reason.
struct Answer {
    uint8_t type;
    uint32_t callId;
    uint32_t ncaStatus = 0;
    bool didNotExecute = false;
    uint16_t nakReason = 0;
};

Answer Fault(uint32_t callId, uint32_t nca, bool didNotExecute) { return {pdu::kFault, callId, nca, didNotExecute}; }

struct ConductCase {
    const char* name;
    bool bindFirst;
    std::vector<std::vector<uint8_t>> sent;
    std::vector<Answer> answers;  // in order, and nothing else
    bool connectionStays;         // else the listener closes it after the answers
};

// Each row on a fresh connection: the answers come as listed; then the connection either serves the next call
// or has been closed.
TEST(PeerConduct, ListenerAnswersEachCaseAsDcePeersExpect) {
    const std::vector<uint8_t> stub = Pattern(64);
    const std::vector<uint8_t> firstHalf(stub.begin(), stub.begin() + 32);
    const std::vector<uint8_t> secondHalf(stub.begin() + 32, stub.end());
    const uint8_t whole = pdu::kFirstFrag | pdu::kLastFrag;
    std::vector<uint8_t> withAuthLength = Request(5, whole, stub);
    withAuthLength[10] = 8;
    std::vector<uint8_t> alterContext = TestBind(5);
    alterContext[2] = pdu::kAlterContext;
    auto faultingWith = [&](uint32_t callId, uint32_t status) {
        std::vector<uint8_t> status4 = StatusStub(status);
        return pdu::EncodeRequest(callId, whole, 4, 0, kFaultWithStatus, nullptr, status4.data(), 4);
    };
    const ConductCase cases[] = {
        // A cancel is ignored and an orphaned call dropped; the connection stays.
        {"co_cancel with no call", true, {HeaderOnly(pdu::kCoCancel, 5)}, {}, true},
        {"co_cancel between the fragments of a call", true,
         {Request(5, pdu::kFirstFrag, firstHalf), HeaderOnly(pdu::kCoCancel, 5), Request(5, pdu::kLastFrag, secondHalf)},
         {{pdu::kResponse, 5}}, true},
        {"co_cancel right after the call", true, {Request(5, whole, stub), HeaderOnly(pdu::kCoCancel, 5)},
         {{pdu::kResponse, 5}}, true},
        {"orphaned between the fragments of a call", true,
         {Request(5, pdu::kFirstFrag, firstHalf), HeaderOnly(pdu::kOrphaned, 5)}, {}, true},
        {"orphaned with no call", true, {HeaderOnly(pdu::kOrphaned, 7)}, {}, true},
        {"orphaned after the call was answered", true, {Request(5, whole, stub), HeaderOnly(pdu::kOrphaned, 5)},
         {{pdu::kResponse, 5}}, true},
        // Protocol violations: a protocol-error fault (or a bind_nak for a bind) before the connection goes.
        {"request before a bind", false, {Request(5, whole, stub)}, {Fault(5, kNcaProtoError, true)}, false},
        {"alter_context before a bind", false, {alterContext}, {Fault(5, kNcaProtoError, true)}, false},
        {"a fragment of another call between the fragments of a call", true,
         {Request(5, pdu::kFirstFrag, firstHalf), Request(6, 0, firstHalf), Request(5, pdu::kLastFrag, secondHalf)},
         {Fault(5, kNcaProtoError, true)}, false},
        {"a new call before the last fragment", true, {Request(5, pdu::kFirstFrag, firstHalf), Request(6, whole, stub)},
         {Fault(5, kNcaProtoError, true)}, false},
        {"a request with auth_length and no trailer", true, {withAuthLength}, {Fault(5, kNcaProtoError, true)}, false},
        {"a second bind on the association", true, {TestBind(5)},
         {{pdu::kBindNak, 5, 0, false, pdu::kNakProtocolVersionNotSupported}}, false},
        // Faults of calls that did not run say so, and only those.
        {"a procedure number out of range", true, {faultingWith(5, RPC_S_PROCNUM_OUT_OF_RANGE)},
         {Fault(5, kNcaOpRangeError, true)}, true},
        {"a fault the procedure raised", true, {faultingWith(5, 0x1234)}, {Fault(5, 0x1234, false)}, true},
    };
    std::string endpoint = UniqueEndpoint("conduct");
    EchoServer server(endpoint);
    ASSERT_TRUE(server.started()) << server.error();
    for (const ConductCase& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = ConnectRaw(endpoint);
        ASSERT_GE(fd, 0);
        if (c.bindFirst) {
            ASSERT_TRUE(BindRaw(fd));
        }
        ASSERT_TRUE(SendBytes(fd, Concatenated(c.sent)));
        for (const Answer& expected : c.answers) {
            std::vector<uint8_t> reply;
            ASSERT_TRUE(ReadPduRaw(fd, &reply, 5000)) << "no answer";
            ASSERT_EQ(reply[2], expected.type);
            EXPECT_EQ(CallIdOf(reply), expected.callId);
            if (expected.type == pdu::kFault) {
                ASSERT_EQ(reply.size(), 32u);
                EXPECT_EQ(Le32(reply, 24), expected.ncaStatus);
                EXPECT_EQ((reply[3] & pdu::kDidNotExecute) != 0, expected.didNotExecute);
            } else if (expected.type == pdu::kBindNak) {
                uint16_t reason = 0;
                ASSERT_TRUE(pdu::DecodeBindNak(reply, &reason));
                EXPECT_EQ(reason, expected.nakReason);
            }
        }
        std::vector<uint8_t> reply;
        if (c.connectionStays) {
            // Nothing more for what was sent, and the next call is served on the same connection.
            ASSERT_TRUE(SendBytes(fd, Request(9, whole, stub)));
            ASSERT_TRUE(ReadPduRaw(fd, &reply, 5000)) << "the connection was closed";
            EXPECT_EQ(reply[2], pdu::kResponse);
            EXPECT_EQ(CallIdOf(reply), 9u);
        } else {
            EXPECT_FALSE(ReadPduRaw(fd, &reply, 5000)) << "the connection stayed open";
        }
        close(fd);
    }
    // Five calls answered in the rows and eight follow-ups: nothing orphaned or refused reached the procedures.
    EXPECT_EQ(server.calls(), 13);
}

// What a bind's answer says: a bind_ack's association group and fragment sizes, or a bind_nak's reason.
struct BindOutcome {
    bool acknowledged = false;
    pdu::BindAck ack;
    uint16_t reason = 0;
};

BindOutcome BindWith(int fd, const std::vector<uint8_t>& bind) {
    BindOutcome outcome;
    std::vector<uint8_t> reply;
    if (!SendBytes(fd, bind) || !ReadPduRaw(fd, &reply, 5000)) return outcome;
    outcome.acknowledged = pdu::DecodeBindAck(reply, &outcome.ack);
    if (!outcome.acknowledged) pdu::DecodeBindNak(reply, &outcome.reason);
    return outcome;
}

// An association group is one that a bind of this listener was given and that still has an association; fragment
// sizes below the one every peer must take are raised to it.
TEST(PeerConduct, AssociationGroupsAndFragmentSizesFollowTheRules) {
    std::string endpoint = UniqueEndpoint("groups");
    EchoServer server(endpoint);
    ASSERT_TRUE(server.started()) << server.error();
    int first = ConnectRaw(endpoint);
    ASSERT_GE(first, 0);
    BindOutcome unknown = BindWith(first, TestBind(1, 0x4d2));
    EXPECT_FALSE(unknown.acknowledged) << "a group nobody was given";
    EXPECT_EQ(unknown.reason, pdu::kNakNotSpecified);
    BindOutcome fresh = BindWith(first, TestBind(2, 0, 1024));
    ASSERT_TRUE(fresh.acknowledged) << "the client may bind again on the connection";
    EXPECT_NE(fresh.ack.assocGroup, 0u);
    EXPECT_EQ(fresh.ack.maxXmitFrag, pdu::kMinFragment);
    EXPECT_EQ(fresh.ack.maxRecvFrag, pdu::kMinFragment);

    int second = ConnectRaw(endpoint);
    ASSERT_GE(second, 0);
    BindOutcome joined = BindWith(second, TestBind(1, fresh.ack.assocGroup));
    ASSERT_TRUE(joined.acknowledged) << "a group of a live association";
    EXPECT_EQ(joined.ack.assocGroup, fresh.ack.assocGroup);
    close(first);
    close(second);

    // Once its last association has ended, the group is gone.
    BindOutcome late;
    late.acknowledged = true;
    for (int attempt = 0; attempt < 50 && late.acknowledged; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int third = ConnectRaw(endpoint);
        ASSERT_GE(third, 0);
        late = BindWith(third, TestBind(1, fresh.ack.assocGroup));
        close(third);
    }
    EXPECT_FALSE(late.acknowledged);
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
