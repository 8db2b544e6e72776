// The NDR engine over the interface's stub data: exact request and response bytes of each procedure in both
// transfer syntaxes, refused arguments, malformed responses, and the server side's view of the same bytes.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "AgentRpcInterface.h"
#include "rpc/wire/ndr_server.h"

namespace {

using pal::RpcProcedureReply;
using pal::RpcValue;
using pal::rpc::TransferSyntax;
using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes Le64(uint64_t v) { return Cat({Le32(uint32_t(v)), Le32(uint32_t(v >> 32))}); }
Bytes Count(TransferSyntax syntax, uint64_t v) { return syntax == TransferSyntax::Ndr64 ? Le64(v) : Le32(uint32_t(v)); }

const char* Name(TransferSyntax syntax) { return syntax == TransferSyntax::Ndr64 ? "NDR64" : "NDR"; }

pal::rpc::ndr::Procedure Describe(TransferSyntax syntax, unsigned opnum) {
    pal::rpc::ndr::Procedure procedure;
    EXPECT_EQ(pal::rpc::ndr::DescribeProcedure(&AgentRpcInterface_ProxyInfo, syntax, opnum, &procedure), RPC_S_OK);
    return procedure;
}

uint64_t Ptr(const void* p) { return reinterpret_cast<uintptr_t>(p); }
uint64_t Long(int32_t v) { return static_cast<uint32_t>(v); }

// The stub data as it goes on the wire, borrowed arrays in their places.
Bytes Flatten(const pal::rpc::OutgoingStub& stub) {
    std::vector<struct iovec> pieces;
    stub.Pieces(0, stub.Size(), &pieces);
    Bytes bytes;
    for (const struct iovec& piece : pieces) {
        const auto* data = static_cast<const uint8_t*>(piece.iov_base);
        bytes.insert(bytes.end(), data, data + piece.iov_len);
    }
    return bytes;
}

class NdrEngine : public ::testing::TestWithParam<TransferSyntax> {
protected:
    TransferSyntax syntax() const { return GetParam(); }
    Bytes Marshal(unsigned opnum, const std::vector<uint64_t>& frame, DWORD expectedStatus = RPC_S_OK) {
        pal::rpc::OutgoingStub request;
        EXPECT_EQ(pal::rpc::ndr::MarshalRequest(Describe(syntax(), opnum), syntax(), frame.data(), &request),
                  expectedStatus);
        return Flatten(request);
    }
};

TEST_P(NdrEngine, DescribesEveryProcedureAlike) {
    // Both syntaxes' format data describe the same parameters in the same slots.
    for (unsigned opnum = 0; opnum < AGENT_RPC_PROCEDURE_COUNT; ++opnum) {
        const pal::rpc::ndr::Procedure ndr = Describe(TransferSyntax::Ndr20, opnum);
        const pal::rpc::ndr::Procedure other = Describe(syntax(), opnum);
        ASSERT_EQ(ndr.params.size(), other.params.size());
        EXPECT_EQ(ndr.stackSize, other.stackSize);
        for (size_t i = 0; i < ndr.params.size(); ++i) {
            EXPECT_EQ(ndr.params[i].type, other.params[i].type);
            EXPECT_EQ(ndr.params[i].in, other.params[i].in);
            EXPECT_EQ(ndr.params[i].out, other.params[i].out);
            EXPECT_EQ(ndr.params[i].byValue, other.params[i].byValue);
            EXPECT_EQ(ndr.params[i].stackOffset, other.params[i].stackOffset);
            EXPECT_EQ(ndr.params[i].countOffset, other.params[i].countOffset);
        }
    }
    pal::rpc::ndr::Procedure procedure;
    EXPECT_NE(pal::rpc::ndr::DescribeProcedure(nullptr, syntax(), 0, &procedure), RPC_S_OK);
}

TEST_P(NdrEngine, RequestBytesFollowTheMarshallingOrder) {
    int32_t status = -2;
    const WCHAR id[] = u"ab";
    const WCHAR empty[] = u"";
    uint8_t buffer[] = {1, 2, 3};
    // Large enough to be sent from where it lies instead of copied.
    Bytes large(pal::rpc::ndr::kBorrowedArraySize + 1);
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7);
    std::u16string longId(pal::rpc::ndr::kBorrowedArraySize, u'x');
    Bytes longIdUnits(longId.size() * 2 + 2, 0);
    for (size_t i = 0; i < longId.size(); ++i) longIdUnits[2 * i] = 'x';
    struct Case {
        const char* name;
        unsigned opnum;
        std::vector<uint64_t> frame;
        Bytes expected;
    } cases[] = {
        {"status", 0, {0, Long(7), Ptr(&status), 0}, Cat({Le32(7), Le32(0xfffffffe)})},
        {"device id", 1, {0, Ptr(id), 0},
         Cat({Count(syntax(), 3), Count(syntax(), 0), Count(syntax(), 3), {'a', 0, 'b', 0, 0, 0}})},
        {"empty device id", 1, {0, Ptr(empty), 0},
         Cat({Count(syntax(), 1), Count(syntax(), 0), Count(syntax(), 1), {0, 0}})},
        {"request", 2, {0, Long(5), Long(3), Ptr(buffer), 0}, Cat({Le32(5), Le32(3), Count(syntax(), 3), {1, 2, 3}})},
        {"empty request", 2, {0, Long(-1), Long(0), Ptr(buffer), 0}, Cat({Le32(0xffffffff), Le32(0), Count(syntax(), 0)})},
        {"large request", 2, {0, Long(5), Long(int32_t(large.size())), Ptr(large.data()), 0},
         Cat({Le32(5), Le32(uint32_t(large.size())), Count(syntax(), large.size()), large})},
        {"long device id", 1, {0, Ptr(longId.c_str()), 0},
         Cat({Count(syntax(), longId.size() + 1), Count(syntax(), 0), Count(syntax(), longId.size() + 1), longIdUnits})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Marshal(c.opnum, c.frame), c.expected);
    }
}

TEST_P(NdrEngine, RefusesNullReferencesAndNegativeCounts) {
    uint8_t buffer[4] = {};
    Marshal(0, {0, Long(1), 0, 0}, RPC_X_NULL_REF_POINTER);
    Marshal(1, {0, 0, 0}, RPC_X_NULL_REF_POINTER);
    Marshal(2, {0, Long(1), Long(4), 0, 0}, RPC_X_NULL_REF_POINTER);
    Marshal(2, {0, Long(1), Long(0), 0, 0}, RPC_X_NULL_REF_POINTER);
    Marshal(2, {0, Long(1), Long(-1), Ptr(buffer), 0}, RPC_X_INVALID_BOUND);
}

TEST_P(NdrEngine, ResponsesWriteBackOutValuesAndResult) {
    int32_t status = -2;
    std::vector<uint64_t> frame0 = {0, Long(7), Ptr(&status), 0};
    int32_t result = 0;
    const Bytes response0 = Cat({Le32(9), Le32(0xffffffff)});
    ASSERT_EQ(pal::rpc::ndr::UnmarshalResponse(Describe(syntax(), 0), syntax(), frame0.data(), response0.data(),
                                          response0.size(), &result),
              RPC_S_OK);
    EXPECT_EQ(status, 9);
    EXPECT_EQ(result, -1);

    std::vector<uint64_t> frame1 = {0, Ptr(u"x"), 0};
    const Bytes response1 = Le32(1);
    ASSERT_EQ(pal::rpc::ndr::UnmarshalResponse(Describe(syntax(), 1), syntax(), frame1.data(), response1.data(),
                                          response1.size(), &result),
              RPC_S_OK);
    EXPECT_EQ(result, 1);

    // The array is followed by the result, aligned to 4.
    uint8_t memory[3 + 4] = {1, 2, 3, 0xee, 0xee, 0xee, 0xee};
    std::vector<uint64_t> frame2 = {0, Long(5), Long(3), Ptr(memory), 0};
    const Bytes response2 = Cat({Count(syntax(), 3), {0xaa, 0xbb, 0xcc, 0x00}, Le32(42)});
    ASSERT_EQ(pal::rpc::ndr::UnmarshalResponse(Describe(syntax(), 2), syntax(), frame2.data(), response2.data(),
                                          response2.size(), &result),
              RPC_S_OK);
    EXPECT_EQ(Bytes(memory, memory + 7), (Bytes{0xaa, 0xbb, 0xcc, 0xee, 0xee, 0xee, 0xee}));
    EXPECT_EQ(result, 42);

    uint8_t none[1] = {0xee};
    std::vector<uint64_t> frameEmpty = {0, Long(5), Long(0), Ptr(none), 0};
    const Bytes responseEmpty = Cat({Count(syntax(), 0), Le32(3)});
    ASSERT_EQ(pal::rpc::ndr::UnmarshalResponse(Describe(syntax(), 2), syntax(), frameEmpty.data(), responseEmpty.data(),
                                          responseEmpty.size(), &result),
              RPC_S_OK);
    EXPECT_EQ(none[0], 0xee);
    EXPECT_EQ(result, 3);
}

TEST_P(NdrEngine, MalformedResponsesAreRejectedWithoutWriting) {
    const Bytes good = Cat({Count(syntax(), 3), {0xaa, 0xbb, 0xcc, 0x00}, Le32(42)});
    struct Case {
        const char* name;
        Bytes response;
    } cases[] = {
        {"larger count", Cat({Count(syntax(), 4), {0xaa, 0xbb, 0xcc, 0xdd}, Le32(42)})},
        {"smaller count", Cat({Count(syntax(), 2), {0xaa, 0xbb, 0x00, 0x00}, Le32(42)})},
        {"huge count", Cat({Count(syntax(), 0xffffffffu), {0xaa, 0xbb, 0xcc, 0x00}, Le32(42)})},
        {"cut short", Bytes(good.begin(), good.end() - 1)},
        {"no result", Bytes(good.begin(), good.end() - 4)},
        {"empty", {}},
        {"trailing bytes", Cat({good, {0}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Guard bytes after the caller's three-byte buffer must stay as they were, and so must the buffer.
        uint8_t memory[3 + 4] = {1, 2, 3, 0x5a, 0x5a, 0x5a, 0x5a};
        std::vector<uint64_t> frame = {0, Long(5), Long(3), Ptr(memory), 0};
        int32_t result = 77;
        EXPECT_EQ(pal::rpc::ndr::UnmarshalResponse(Describe(syntax(), 2), syntax(), frame.data(), c.response.data(),
                                              c.response.size(), &result),
                  RPC_X_BAD_STUB_DATA);
        EXPECT_EQ(Bytes(memory, memory + 7), (Bytes{1, 2, 3, 0x5a, 0x5a, 0x5a, 0x5a}));
        EXPECT_EQ(result, 77);
    }
    int32_t status = 5;
    std::vector<uint64_t> frame0 = {0, Long(7), Ptr(&status), 0};
    int32_t result = 0;
    const Bytes short0 = Le32(9);
    EXPECT_EQ(pal::rpc::ndr::UnmarshalResponse(Describe(syntax(), 0), syntax(), frame0.data(), short0.data(), short0.size(),
                                          &result),
              RPC_X_BAD_STUB_DATA);
    EXPECT_EQ(status, 5);
}

TEST_P(NdrEngine, ServerReadsRequestsAndAnswersWithTheSameRules) {
    Bytes request = Cat({Le32(5), Le32(3), Count(syntax(), 3), {1, 2, 3}});
    std::vector<RpcValue> in;
    ASSERT_EQ(pal::rpc::ndr::UnmarshalRequest(Describe(syntax(), 2), syntax(), request.data(), request.size(), &in),
              RPC_S_OK);
    ASSERT_EQ(in.size(), 3u);
    EXPECT_EQ(in[0].number, 5);
    EXPECT_EQ(in[1].number, 3);
    EXPECT_EQ(in[2].kind, RpcValue::Kind::ByteArray);
    EXPECT_EQ(Bytes(in[2].bytes.begin(), in[2].bytes.end()), (Bytes{1, 2, 3}));
    // The array is left in the request for the procedure to work on; a copy of the value has bytes of its own.
    EXPECT_EQ(in[2].bytes.data(), request.data() + request.size() - 3);
    RpcValue copy = in[2];
    in[2].bytes[0] = 9;
    EXPECT_EQ(request[request.size() - 3], 9);
    EXPECT_EQ(Bytes(copy.bytes.begin(), copy.bytes.end()), (Bytes{1, 2, 3}));
    in[2].bytes[0] = 1;

    RpcProcedureReply reply;
    reply.result = 42;
    RpcValue rewritten;
    rewritten.kind = RpcValue::Kind::ByteArray;
    rewritten.bytes = {0xaa, 0xbb, 0xcc};
    reply.outValues = {rewritten};
    Bytes response;
    ASSERT_EQ(pal::rpc::ndr::MarshalResponse(Describe(syntax(), 2), syntax(), in, reply, &response), RPC_S_OK);
    EXPECT_EQ(response, Cat({Count(syntax(), 3), {0xaa, 0xbb, 0xcc, 0x00}, Le32(42)}));

    // Without out values the in values go back; an override changes only the count.
    reply.outValues.clear();
    reply.arrayCountOverride = 4;
    ASSERT_EQ(pal::rpc::ndr::MarshalResponse(Describe(syntax(), 2), syntax(), in, reply, &response), RPC_S_OK);
    EXPECT_EQ(response, Cat({Count(syntax(), 4), {1, 2, 3, 0x00}, Le32(42)}));

    // An out array of another size than the caller's count is not sent.
    rewritten.bytes = {1};
    reply.outValues = {rewritten};
    reply.arrayCountOverride = -1;
    EXPECT_EQ(pal::rpc::ndr::MarshalResponse(Describe(syntax(), 2), syntax(), in, reply, &response), RPC_S_CALL_FAILED);

    Bytes idRequest = Cat({Count(syntax(), 3), Count(syntax(), 0), Count(syntax(), 3), {'a', 0, 'b', 0, 0, 0}});
    ASSERT_EQ(pal::rpc::ndr::UnmarshalRequest(Describe(syntax(), 1), syntax(), idRequest.data(), idRequest.size(), &in),
              RPC_S_OK);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].text, u"ab");
}

TEST_P(NdrEngine, ServerSendsLargeArraysFromTheValuesWithTheSameBytes) {
    // An odd size, so that the return value's alignment must count the borrowed bytes.
    Bytes array(pal::rpc::ndr::kBorrowedArraySize + 1);
    for (size_t i = 0; i < array.size(); ++i) array[i] = static_cast<uint8_t>(i * 13);
    const int32_t size = static_cast<int32_t>(array.size());
    Bytes request = Cat({Le32(1), Le32(uint32_t(size)), Count(syntax(), uint64_t(size)), array});
    std::vector<RpcValue> in;
    ASSERT_EQ(pal::rpc::ndr::UnmarshalRequest(Describe(syntax(), 2), syntax(), request.data(), request.size(), &in),
              RPC_S_OK);
    RpcProcedureReply reply;
    reply.result = size;

    Bytes copied;
    ASSERT_EQ(pal::rpc::ndr::MarshalResponse(Describe(syntax(), 2), syntax(), in, reply, &copied), RPC_S_OK);
    pal::rpc::OutgoingStub borrowed;
    ASSERT_EQ(pal::rpc::ndr::MarshalResponse(Describe(syntax(), 2), syntax(), in, reply, &borrowed), RPC_S_OK);
    ASSERT_EQ(borrowed.borrowed.size(), 1u);
    EXPECT_EQ(borrowed.borrowed[0].data, in[2].bytes.data());
    EXPECT_EQ(Flatten(borrowed), copied);
    EXPECT_EQ(copied, Cat({Count(syntax(), uint64_t(size)), array, {0, 0, 0}, Le32(uint32_t(size))}));
}

TEST_P(NdrEngine, ServerRejectsMalformedRequests) {
    struct Case {
        const char* name;
        unsigned opnum;
        Bytes request;
    } cases[] = {
        {"short long", 0, Cat({Le32(1), {0, 0}})},
        {"trailing", 0, Cat({Le32(1), Le32(2), {0}})},
        {"count differs from size", 2, Cat({Le32(5), Le32(3), Count(syntax(), 2), {1, 2}})},
        {"negative size", 2, Cat({Le32(5), Le32(0xffffffff), Count(syntax(), 0)})},
        {"array cut short", 2, Cat({Le32(5), Le32(3), Count(syntax(), 3), {1, 2}})},
        {"string without NUL", 1, Cat({Count(syntax(), 2), Count(syntax(), 0), Count(syntax(), 2), {'a', 0, 'b', 0}})},
        {"string with offset", 1, Cat({Count(syntax(), 2), Count(syntax(), 1), Count(syntax(), 2), {'a', 0, 0, 0}})},
        {"empty string count", 1, Cat({Count(syntax(), 0), Count(syntax(), 0), Count(syntax(), 0)})},
        {"embedded NUL", 1, Cat({Count(syntax(), 3), Count(syntax(), 0), Count(syntax(), 3), {'a', 0, 0, 0, 0, 0}})},
        {"string count too large", 1,
         Cat({Count(syntax(), 0x7fffffff), Count(syntax(), 0), Count(syntax(), 0x7fffffff), {'a', 0, 0, 0}})},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RpcValue> in;
        EXPECT_EQ(pal::rpc::ndr::UnmarshalRequest(Describe(syntax(), c.opnum), syntax(), c.request.data(), c.request.size(),
                                             &in),
                  RPC_X_BAD_STUB_DATA);
    }
}

INSTANTIATE_TEST_SUITE_P(Syntaxes, NdrEngine, ::testing::Values(TransferSyntax::Ndr20, TransferSyntax::Ndr64),
                         [](const ::testing::TestParamInfo<TransferSyntax>& info) {
                             return std::string(Name(info.param));
                         });

}  // namespace
