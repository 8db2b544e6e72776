// The transport as DCE peers speak it: NCA status codes in fault PDUs both ways, checked on the bytes a peer
// puts on the wire rather than through the codec under test; bind_nak reasons where the listener refuses, and
// the statuses a client reports for each; alter_context, alloc hints as hints, a big-endian peer; and the listener's limits against hostile clients.
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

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

}  // namespace
