// The transport as DCE peers speak it: NCA status codes in fault PDUs both ways, checked on the bytes a peer
// puts on the wire rather than through the codec under test; bind_nak reasons where the listener refuses, and
// the statuses a client reports for each; alter_context, alloc hints as hints, a big-endian peer; and the listener's limits against hostile clients.
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "RpcTestSupport.h"
#include "rpc/wire/pdu.h"

namespace pdu = pal::rpc::pdu;

namespace {

uint32_t Le32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// A fault PDU as a DCE server writes it: common header, alloc hint, context, cancel count, status.
std::vector<uint8_t> RawFault(uint32_t callId, uint32_t status) {
    std::vector<uint8_t> bytes = {5, 0, pdu::kFault, pdu::kFirstFrag | pdu::kLastFrag, 0x10, 0, 0, 0, 32, 0, 0, 0};
    for (uint32_t value : {callId, 0u, 0u, status, 0u}) {
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
    }
    return bytes;
}

struct NcaCase {
    uint32_t nca;
    RPC_STATUS status;
};

const NcaCase kNcaCases[] = {
    {0x1C010003, RPC_S_UNKNOWN_IF},
    {0x1C010002, RPC_S_PROCNUM_OUT_OF_RANGE},
    {0x1C00001B, RPC_S_OUT_OF_MEMORY},
    {0x1C01000B, RPC_S_PROTOCOL_ERROR},
    {0x1C010014, RPC_S_SERVER_TOO_BUSY},
    {0x1C000007, RPC_X_INVALID_BOUND},
    {0x000006F7, RPC_X_BAD_STUB_DATA},
    {0x00001234, 0x1234},
};

// A stand-in DCE server that faults with NCA codes: the client raises the RPC status each stands for.
TEST(DceWire, NcaFaultFromAPeerRaisesItsRpcStatus) {
    for (const NcaCase& c : kNcaCases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.nca);
        std::string endpoint = UniqueEndpoint("nca");
        RawPeer peer(endpoint, [&](int fd) {
            std::vector<uint8_t> bind;
            std::vector<uint8_t> request;
            if (ReadPduRaw(fd, &bind) && SendBytes(fd, AckFor(bind)) && ReadPduRaw(fd, &request)) {
                SendBytes(fd, RawFault(CallIdOf(request), c.nca));
            }
        });
        ASSERT_TRUE(peer.listening());
        BindingHandle binding(endpoint);
        EXPECT_EQ(Exchange(binding.handle(), kEcho, {1}).status, c.status);
    }
}

// The listener's faults carry the NCA code on the wire, whatever status the procedure raised.
TEST(DceWire, ListenerFaultsCarryNcaCodes) {
    std::string endpoint = UniqueEndpoint("nca-out");
    EchoServer server(endpoint);
    ASSERT_TRUE(server.started()) << server.error();
    int fd = ConnectRaw(endpoint);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(BindRaw(fd));
    uint32_t callId = 2;
    for (const NcaCase& c : kNcaCases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.nca);
        uint8_t stub[4];
        memcpy(stub, &c.status, 4);
        ASSERT_TRUE(SendBytes(fd, pdu::EncodeRequest(callId, pdu::kFirstFrag | pdu::kLastFrag, 4, 0,
                                                     kFaultWithStatus, nullptr, stub, 4)));
        std::vector<uint8_t> reply;
        ASSERT_TRUE(ReadPduRaw(fd, &reply));
        ASSERT_EQ(reply.size(), 32u);
        EXPECT_EQ(reply[2], pdu::kFault);
        EXPECT_EQ(CallIdOf(reply), callId);
        EXPECT_EQ(Le32(reply.data() + 24), c.nca);
        ++callId;
    }
    // A request on a context that was never accepted.
    const uint8_t stub[4] = {};
    ASSERT_TRUE(SendBytes(fd, pdu::EncodeRequest(callId, pdu::kFirstFrag | pdu::kLastFrag, 4, 7, kEcho, nullptr,
                                                 stub, 4)));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(ReadPduRaw(fd, &reply));
    ASSERT_EQ(reply.size(), 32u);
    EXPECT_EQ(Le32(reply.data() + 24), 0x1C010003u);
    close(fd);
}

// Rewrites a little-endian PDU as a big-endian peer sends it: the integers at `fields` (offset, width) and
// the header's, byte-swapped, and the data representation's integer order cleared.
std::vector<uint8_t> BigEndian(std::vector<uint8_t> bytes, std::vector<std::pair<size_t, size_t>> fields) {
    fields.insert(fields.end(), {{8, 2}, {10, 2}, {12, 4}});
    for (const auto& [at, width] : fields) std::reverse(bytes.begin() + at, bytes.begin() + at + width);
    bytes[4] = 0x00;
    return bytes;
}

// A bind's fields past the common header, for one context of `transfers` syntaxes.
std::vector<std::pair<size_t, size_t>> BindFields(size_t transfers) {
    std::vector<std::pair<size_t, size_t>> fields = {{16, 2}, {18, 2}, {20, 4}, {28, 2}};
    for (size_t syntax = 0; syntax <= transfers; ++syntax) {
        size_t at = 32 + syntax * 20;
        fields.insert(fields.end(), {{at, 4}, {at + 4, 2}, {at + 6, 2}, {at + 16, 2}, {at + 18, 2}});
    }
    return fields;
}

const std::vector<std::pair<size_t, size_t>> kRequestFields = {{16, 4}, {20, 2}, {22, 2}};

std::vector<uint8_t> TestBind(uint32_t callId) {
    pdu::Bind bind;
    bind.contexts.push_back({0, kTestInterface, {pal::rpc::kNdr20Syntax}});
    return pdu::EncodeBind(callId, bind);
}

// What the listener answers a bind; the reason of a bind_nak, or -1 for a bind_ack, -2 for nothing.
int BindAnswer(int fd, const std::vector<uint8_t>& bind) {
    std::vector<uint8_t> reply;
    if (!SendBytes(fd, bind) || !ReadPduRaw(fd, &reply)) return -2;
    uint16_t reason = 0;
    if (pdu::DecodeBindNak(reply, &reason)) return reason;
    pdu::BindAck ack;
    return pdu::DecodeBindAck(reply, &ack) ? -1 : -2;
}

bool StillOpen(int fd) {
    struct pollfd entry = {fd, POLLIN, 0};
    return poll(&entry, 1, 0) == 0;
}

struct RefusedBindCase {
    const char* name;
    std::function<std::vector<uint8_t>()> bind;
    int reason;
    bool connectionStays;  // the client may bind again on it
};

TEST(DceWire, RefusedBindsGetABindNakWithDceReason) {
    const RefusedBindCase cases[] = {
        {"version 5.2", [] { auto b = TestBind(1); b[1] = 2; return b; }, pdu::kNakProtocolVersionNotSupported, false},
        {"version 4", [] { auto b = TestBind(1); b[0] = 4; return b; }, pdu::kNakProtocolVersionNotSupported, false},
        {"authentication trailer",
         [] {
             auto b = TestBind(1);
             // NTLMSSP at packet privacy, then an 8-byte token that the authentication length counts.
             const uint8_t trailer[16] = {10, 6, 0, 0, 0, 0, 0, 0, 'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
             b.insert(b.end(), trailer, trailer + 16);
             b[8] = static_cast<uint8_t>(b.size());
             b[10] = 8;
             return b;
         },
         pdu::kNakAuthenticationTypeNotRecognized, true},
        {"empty context list", [] { return pdu::EncodeBind(1, pdu::Bind{}); }, pdu::kNakProtocolVersionNotSupported,
         true},
        {"context without transfer syntaxes",
         [] {
             pdu::Bind bind;
             bind.contexts.push_back({0, kTestInterface, {}});
             return pdu::EncodeBind(1, bind);
         },
         pdu::kNakProtocolVersionNotSupported, true},
        {"context list cut short",
         [] {
             auto b = TestBind(1);
             b.resize(b.size() - 10);
             b[8] = static_cast<uint8_t>(b.size());
             return b;
         },
         pdu::kNakProtocolVersionNotSupported, true},
    };
    std::string endpoint = UniqueEndpoint("nak");
    EchoServer server(endpoint);
    ASSERT_TRUE(server.started()) << server.error();
    for (const RefusedBindCase& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = ConnectRaw(endpoint);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(BindAnswer(fd, c.bind()), c.reason);
        if (c.connectionStays) {
            EXPECT_EQ(BindAnswer(fd, TestBind(2)), -1) << "a proper bind after the refusal";
        }
        close(fd);
    }
}

TEST(DceWire, BindRejectionReasonsBecomeStatuses) {
    const struct {
        uint16_t reason;
        RPC_STATUS expected;
    } rows[] = {
        {pdu::kNakNotSpecified, RPC_S_CALL_FAILED_DNE},
        {pdu::kNakTemporaryCongestion, RPC_S_SERVER_TOO_BUSY},
        {pdu::kNakLocalLimitExceeded, RPC_S_SERVER_TOO_BUSY},
        {pdu::kNakProtocolVersionNotSupported, RPC_S_PROTOCOL_ERROR},
        {pdu::kNakAuthenticationTypeNotRecognized, RPC_S_UNKNOWN_AUTHN_SERVICE},
        {pdu::kNakInvalidChecksum, RPC_S_ACCESS_DENIED},
        {3, RPC_S_CALL_FAILED_DNE},
        {0xFFFF, RPC_S_CALL_FAILED_DNE},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(pdu::RpcStatusFromBindNak(row.reason), row.expected) << "reason " << row.reason;
    }
}

TEST(DceWire, AlterContextAddsAContextServedInItsSyntax) {
    std::string endpoint = UniqueEndpoint("alter");
    EchoServer server(endpoint);
    ASSERT_TRUE(server.started()) << server.error();
    int fd = ConnectRaw(endpoint);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(BindRaw(fd));
    pdu::Bind alter;
    alter.contexts.push_back({1, kTestInterface, {pal::rpc::kNdr64Syntax}});
    alter.contexts.push_back({2, kOtherInterface, {pal::rpc::kNdr20Syntax}});
    std::vector<uint8_t> bytes = pdu::EncodeBind(2, alter);
    bytes[2] = pdu::kAlterContext;
    ASSERT_TRUE(SendBytes(fd, bytes));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(ReadPduRaw(fd, &reply));
    ASSERT_GT(reply.size(), 2u);
    EXPECT_EQ(reply[2], pdu::kAlterContextResponse);
    reply[2] = pdu::kBindAck;  // same body
    pdu::BindAck ack;
    ASSERT_TRUE(pdu::DecodeBindAck(reply, &ack));
    ASSERT_EQ(ack.results.size(), 2u);
    EXPECT_EQ(ack.results[0].result, pdu::kAcceptance);
    EXPECT_TRUE(pdu::SameSyntax(ack.results[0].transferSyntax, pal::rpc::kNdr64Syntax));
    EXPECT_EQ(ack.results[1].reason, pdu::kAbstractSyntaxNotSupported);

    const uint8_t stub[8] = {};
    for (uint16_t contextId : {uint16_t{1}, uint16_t{0}}) {
        ASSERT_TRUE(SendBytes(fd, pdu::EncodeRequest(3 + contextId, pdu::kFirstFrag | pdu::kLastFrag, 8, contextId,
                                                     kEcho, nullptr, stub, 8)));
        ASSERT_TRUE(ReadPduRaw(fd, &reply));
        pdu::Response response;
        EXPECT_TRUE(pdu::DecodeResponse(reply, &response)) << contextId;
        EXPECT_EQ(server.lastSyntax(), contextId == 1 ? TransferSyntax::Ndr64 : TransferSyntax::Ndr20);
    }
    close(fd);
}

// An alloc hint far above the limit is no reason to refuse what actually arrives.
TEST(DceWire, AllocHintIsOnlyAHint) {
    std::string endpoint = UniqueEndpoint("hint");
    EchoServer server(endpoint);
    ASSERT_TRUE(server.started()) << server.error();
    int fd = ConnectRaw(endpoint);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(BindRaw(fd));
    const uint8_t stub[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    for (uint32_t hint : {0u, 2u << 20, 0xFFFFFFFFu}) {
        ASSERT_TRUE(SendBytes(fd, pdu::EncodeRequest(hint % 97 + 2, pdu::kFirstFrag | pdu::kLastFrag, hint, 0, kEcho,
                                                     nullptr, stub, 8)));
        std::vector<uint8_t> reply;
        ASSERT_TRUE(ReadPduRaw(fd, &reply));
        pdu::Response response;
        ASSERT_TRUE(pdu::DecodeResponse(reply, &response)) << hint;
        EXPECT_EQ(std::vector<uint8_t>(response.stub, response.stub + response.stubSize),
                  std::vector<uint8_t>(stub, stub + 8));
    }
    close(fd);
}

// A big-endian peer is read: its bind is acknowledged, its request refused as unreadable stub data without
// being run, and the connection goes on.
TEST(DceWire, BigEndianPeerIsReadAndItsStubDataRefused) {
    std::string endpoint = UniqueEndpoint("big-endian");
    EchoServer server(endpoint);
    ASSERT_TRUE(server.started()) << server.error();
    int fd = ConnectRaw(endpoint);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(BindAnswer(fd, BigEndian(TestBind(1), BindFields(1))), -1);
    const uint8_t stub[8] = {};
    ASSERT_TRUE(SendBytes(fd, BigEndian(pdu::EncodeRequest(2, pdu::kFirstFrag | pdu::kLastFrag, 8, 0, kEcho, nullptr,
                                                           stub, 8),
                                        kRequestFields)));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(ReadPduRaw(fd, &reply));
    ASSERT_EQ(reply.size(), 32u);
    EXPECT_EQ(reply[2], pdu::kFault);
    EXPECT_EQ(CallIdOf(reply), 2u);
    EXPECT_NE(reply[3] & pdu::kDidNotExecute, 0);
    EXPECT_EQ(Le32(reply.data() + 24), 0x6F7u);
    ASSERT_TRUE(SendBytes(fd, pdu::EncodeRequest(3, pdu::kFirstFrag | pdu::kLastFrag, 8, 0, kEcho, nullptr, stub, 8)));
    ASSERT_TRUE(ReadPduRaw(fd, &reply));
    pdu::Response response;
    EXPECT_TRUE(pdu::DecodeResponse(reply, &response));
    EXPECT_EQ(server.calls(), 1);
    close(fd);
}

// The hostile clients of a crowded listener: five kinds of connection that send nothing, or stop part way.
enum class Stall { Silent, HalfHeader, BoundIdle, HalfFragment, FirstFragmentOnly };

int OpenStalled(const std::string& endpoint, Stall kind) {
    int fd = ConnectRaw(endpoint);
    if (fd < 0) return fd;
    const uint8_t stub[64] = {};
    std::vector<uint8_t> request =
        pdu::EncodeRequest(2, kind == Stall::FirstFragmentOnly ? pdu::kFirstFrag : 3, 128, 0, kEcho, nullptr, stub, 64);
    switch (kind) {
        case Stall::Silent: break;
        case Stall::HalfHeader: SendBytes(fd, std::vector<uint8_t>(request.begin(), request.begin() + 8)); break;
        case Stall::BoundIdle: BindRaw(fd); break;
        case Stall::HalfFragment:
            BindRaw(fd);
            SendBytes(fd, std::vector<uint8_t>(request.begin(), request.begin() + 40));
            break;
        case Stall::FirstFragmentOnly:
            BindRaw(fd);
            SendBytes(fd, request);
            break;
    }
    return fd;
}

const Stall kStalls[] = {Stall::Silent, Stall::HalfHeader, Stall::BoundIdle, Stall::HalfFragment,
                         Stall::FirstFragmentOnly};

// Waits until the listener closes `fd`; false after `timeoutMs`.
bool ClosedWithin(int fd, int timeoutMs) {
    struct pollfd entry = {fd, POLLIN, 0};
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (poll(&entry, 1, 50) == 1) {
            uint8_t buffer[256];
            ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got <= 0) return got == 0 || errno != EAGAIN;
        }
    }
    return false;
}

TEST(ListenerLimits, StalledAndIdleConnectionsAreClosedInTime) {
    std::string endpoint = UniqueEndpoint("stalled");
    pal::rpc::ListenerOptions options = EchoServer::Options(endpoint);
    options.idleTimeoutMs = 600;
    options.transferTimeoutMs = 300;
    EchoServer server(options);
    ASSERT_TRUE(server.started()) << server.error();
    for (Stall kind : kStalls) {
        SCOPED_TRACE(static_cast<int>(kind));
        int fd = OpenStalled(endpoint, kind);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(StillOpen(fd));
        EXPECT_TRUE(ClosedWithin(fd, 5000));
        close(fd);
    }
    // A call that keeps its connection busy in the dispatch is not cut, however long it takes.
    BindingHandle binding(endpoint);
    std::thread held([&] { EXPECT_EQ(Exchange(binding.handle(), kHold, {1}).status, RPC_S_OK); });
    ASSERT_TRUE(server.WaitForHeld());
    usleep(1000 * 1000);
    server.Release();
    held.join();
}

// The listener full of stalled connections: a new caller still gets through, the idle ones giving way;
// when every connection is busy, the newcomer hears why with a bind_nak.
TEST(ListenerLimits, ACrowdOfStalledConnectionsLocksNobodyOut) {
    std::string endpoint = UniqueEndpoint("crowd");
    pal::rpc::ListenerOptions options = EchoServer::Options(endpoint);
    options.maxConnections = 20;
    options.maxConnectionsPerCaller = 20;
    EchoServer server(options);
    ASSERT_TRUE(server.started()) << server.error();
    std::vector<int> crowd;
    for (int i = 0; i < 20; ++i) crowd.push_back(OpenStalled(endpoint, kStalls[i % 5]));
    usleep(1200 * 1000);  // the idle ones now have waited long enough to give way
    for (int round = 0; round < 3; ++round) {
        BindingHandle binding(endpoint);
        EXPECT_EQ(Exchange(binding.handle(), kEcho, {1}).status, RPC_S_OK) << round;
    }
    for (int fd : crowd) close(fd);

    // Every connection inside a call: the next one is refused, not left waiting.
    options = EchoServer::Options(UniqueEndpoint("busy"));
    options.maxConnections = 2;
    EchoServer busy(options);
    ASSERT_TRUE(busy.started()) << busy.error();
    BindingHandle binding(options.endpoints[0]);
    std::thread first([&] { Exchange(binding.handle(), kHold, {1}); });
    ASSERT_TRUE(busy.WaitForHeld());
    int stalled = OpenStalled(options.endpoints[0], Stall::FirstFragmentOnly);
    int fd = ConnectRaw(options.endpoints[0]);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(BindAnswer(fd, TestBind(1)), pdu::kNakLocalLimitExceeded);
    EXPECT_EQ(Exchange(binding.handle(), kEcho, {1}).status, RPC_S_SERVER_TOO_BUSY);
    close(fd);
    close(stalled);
    busy.Release();
    first.join();
}

}  // namespace
