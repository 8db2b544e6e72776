// The transport as DCE peers speak it: NCA status codes in fault PDUs both ways, checked on the bytes a peer
// puts on the wire rather than through the codec under test.
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "RpcTestSupport.h"
#include "rpc/wire/wire.h"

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
        TestBinding binding(endpoint);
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

}  // namespace
