// NdrClientCall3 and pal::RpcServer over real sockets: the exact stub data a listener receives for each
// procedure and syntax, refused arguments that send nothing, malformed or faulting answers, and a round trip
// through the server side of the engine.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "AgentRpcInterface.h"
#include "BindingHandle.h"
#include "ScratchDirectory.h"
#include "pal/host/rpcserver.h"
#include "rpc/server/server.h"
#include "rpc/wire/ndr.h"

namespace {

using pal::rpc::TransferSyntax;
using Bytes = std::vector<uint8_t>;

Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes Count(TransferSyntax syntax, uint64_t v) {
    Bytes bytes = Le32(uint32_t(v));
    if (syntax == TransferSyntax::Ndr64) {
        const Bytes high = Le32(uint32_t(v >> 32));
        bytes.insert(bytes.end(), high.begin(), high.end());
    }
    return bytes;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A private ncalrpc directory and a binding to endpoint "ndr-test" in it.
class ClientCall : public ::testing::TestWithParam<TransferSyntax> {
protected:
    void SetUp() override {
        ASSERT_FALSE(directory_.Path().empty());
        ASSERT_EQ(binding_.status(), RPC_S_OK);
    }
    void TearDown() override {
        if (listener_) listener_->Stop();
    }
    TransferSyntax syntax() const { return GetParam(); }

    // A scripted peer: records each request's stub data and answers with `reply_`.
    void Listen() {
        pal::rpc::ListenerOptions options;
        options.endpoints = {"ndr-test"};
        const RPC_SYNTAX_IDENTIFIER& id = AgentRpcInterface_ClientInterface.InterfaceId;
        options.interfaceId = {id.SyntaxGUID, id.SyntaxVersion.MajorVersion, id.SyntaxVersion.MinorVersion};
        options.acceptNdr20 = syntax() == TransferSyntax::Ndr20;
        options.acceptNdr64 = syntax() == TransferSyntax::Ndr64;
        std::string error;
        listener_ = pal::rpc::Listener::Start(
            options,
            [this](const pal::rpc::ServerRequest& request) {
                std::lock_guard<std::mutex> lock(mutex_);
                EXPECT_EQ(request.syntax, syntax());
                requests_.push_back({request.opnum, Bytes(request.stub, request.stub + request.size)});
                return reply_;
            },
            &error);
        ASSERT_TRUE(listener_) << error;
    }
    std::vector<std::pair<uint16_t, Bytes>> Requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    void Answer(Bytes stub, uint32_t fault = 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        reply_.stub.bytes = std::move(stub);
        reply_.faultStatus = fault;
    }

    ScratchDirectory directory_{"agent-ndr"};
    ScopedSetting ncalrpcDirectory_{"PAL_NCALRPC_DIR", directory_.Path()};
    BindingHandle binding_{"ndr-test"};
    std::unique_ptr<pal::rpc::Listener> listener_;
    std::mutex mutex_;
    std::vector<std::pair<uint16_t, Bytes>> requests_;
    pal::rpc::ServerReply reply_;
};

// The status a call through `info` raised, or 0; `result` receives the long result of a completed call.
template <typename... Args>
DWORD CallThrough(MIDL_STUBLESS_PROXY_INFO* info, ULONG opnum, int32_t* result, Args... args) {
    try {
        CLIENT_CALL_RETURN returned = NdrClientCall3(info, opnum, nullptr, args...);
        *result = static_cast<int32_t>(returned.Simple);
        return 0;
    } catch (const pal::StructuredException& exception) {
        return exception.Record().ExceptionCode;
    }
}

template <typename... Args>
DWORD Call(ULONG opnum, int32_t* result, Args... args) {
    return CallThrough(const_cast<MIDL_STUBLESS_PROXY_INFO*>(&AgentRpcInterface_ProxyInfo), opnum, result, args...);
}

TEST_P(ClientCall, SendsTheMarshalledArgumentsAndUnmarshalsTheAnswer) {
    Listen();
    int32_t result = 0;
    int32_t status = -2;
    Answer(Cat({Le32(9), Le32(0xffffffff)}));
    ASSERT_EQ(Call(0, &result, binding_.handle(), 7, &status), 0u);
    EXPECT_EQ(status, 9);
    EXPECT_EQ(result, -1);

    Answer(Le32(1));
    ASSERT_EQ(Call(1, &result, binding_.handle(), u""), 0u);
    EXPECT_EQ(result, 1);

    uint8_t memory[3 + 4] = {1, 2, 3, 0x5a, 0x5a, 0x5a, 0x5a};
    Answer(Cat({Count(syntax(), 3), {0xaa, 0xbb, 0xcc, 0x00}, Le32(42)}));
    ASSERT_EQ(Call(2, &result, binding_.handle(), 5, 3, memory), 0u);
    EXPECT_EQ(Bytes(memory, memory + 7), (Bytes{0xaa, 0xbb, 0xcc, 0x5a, 0x5a, 0x5a, 0x5a}));
    EXPECT_EQ(result, 42);

    Answer(Cat({Count(syntax(), 0), Le32(0)}));
    ASSERT_EQ(Call(2, &result, binding_.handle(), 6, 0, memory), 0u);

    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].first, 0);
    EXPECT_EQ(requests[0].second, Cat({Le32(7), Le32(0xfffffffe)}));
    EXPECT_EQ(requests[1].first, 1);
    EXPECT_EQ(requests[1].second, Cat({Count(syntax(), 1), Count(syntax(), 0), Count(syntax(), 1), {0, 0}}));
    EXPECT_EQ(requests[2].first, 2);
    EXPECT_EQ(requests[2].second, Cat({Le32(5), Le32(3), Count(syntax(), 3), {1, 2, 3}}));
    EXPECT_EQ(requests[3].second, Cat({Le32(6), Le32(0), Count(syntax(), 0)}));
}

// An array larger than a fragment goes out whole, sent from the caller's memory, and comes back whole.
TEST_P(ClientCall, ArraysLargerThanAFragmentCrossBothWays) {
    Listen();
    Bytes sent(150000);
    Bytes answered(sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        sent[i] = static_cast<uint8_t>(i * 7 + i / 251);
        answered[i] = static_cast<uint8_t>(~sent[i]);
    }
    Answer(Cat({Count(syntax(), sent.size()), answered, Le32(7)}));
    Bytes memory = sent;
    int32_t result = 0;
    ASSERT_EQ(Call(2, &result, binding_.handle(), 5, int32_t(memory.size()), memory.data()), 0u);
    EXPECT_EQ(result, 7);
    EXPECT_TRUE(memory == answered);
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].second == Cat({Le32(5), Le32(uint32_t(sent.size())), Count(syntax(), sent.size()), sent}));
}

TEST_P(ClientCall, RefusedArgumentsSendNothing) {
    int32_t result = 0;
    uint8_t memory[4] = {};
    // Refused before any connection is tried: with nothing listening, the arguments' status all the same.
    EXPECT_EQ(Call(0, &result, binding_.handle(), 7, static_cast<int32_t*>(nullptr)), DWORD(RPC_X_NULL_REF_POINTER));
    EXPECT_EQ(Call(2, &result, binding_.handle(), 5, -1, memory), DWORD(RPC_X_INVALID_BOUND));
    Listen();
    EXPECT_EQ(Call(0, &result, binding_.handle(), 7, static_cast<int32_t*>(nullptr)), DWORD(RPC_X_NULL_REF_POINTER));
    EXPECT_EQ(Call(1, &result, binding_.handle(), static_cast<const WCHAR*>(nullptr)), DWORD(RPC_X_NULL_REF_POINTER));
    EXPECT_EQ(Call(2, &result, binding_.handle(), 5, 4, static_cast<uint8_t*>(nullptr)), DWORD(RPC_X_NULL_REF_POINTER));
    EXPECT_EQ(Call(2, &result, binding_.handle(), 5, -1, memory), DWORD(RPC_X_INVALID_BOUND));
    EXPECT_TRUE(Requests().empty());
}

TEST_P(ClientCall, BadOrFaultingAnswersRaiseAndLeaveMemoryAfterTheBufferAlone) {
    Listen();
    struct Case {
        const char* name;
        Bytes stub;
        uint32_t fault;
        DWORD expected;
    } cases[] = {
        {"wrong count", Cat({Count(syntax(), 4), {0xaa, 0xbb, 0xcc, 0xdd}, Le32(42)}), 0, RPC_X_BAD_STUB_DATA},
        {"cut short", Cat({Count(syntax(), 3), {0xaa, 0xbb}}), 0, RPC_X_BAD_STUB_DATA},
        {"trailing bytes", Cat({Count(syntax(), 3), {0xaa, 0xbb, 0xcc, 0x00}, Le32(42), {0}}), 0, RPC_X_BAD_STUB_DATA},
        {"fault", {}, RPC_S_UNKNOWN_IF, RPC_S_UNKNOWN_IF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Answer(c.stub, c.fault);
        uint8_t memory[3 + 4] = {1, 2, 3, 0x5a, 0x5a, 0x5a, 0x5a};
        int32_t result = 77;
        EXPECT_EQ(Call(2, &result, binding_.handle(), 5, 3, memory), c.expected);
        EXPECT_EQ(Bytes(memory + 3, memory + 7), (Bytes{0x5a, 0x5a, 0x5a, 0x5a}));
        EXPECT_EQ(result, 77);
    }
}

// What a call reads from the proxy information is kept for later calls, but not for other proxy information
// at the same address: here the same variable, first as the stubs made it, then with only the format data of
// the syntax the server does not speak.
TEST_P(ClientCall, ProxyInformationChangedInPlaceIsReadAgain) {
    Listen();
    MIDL_STUBLESS_PROXY_INFO info = AgentRpcInterface_ProxyInfo;
    int32_t result = 0;
    Answer(Le32(1));
    ASSERT_EQ(CallThrough(&info, 1, &result, binding_.handle(), u"dev-1"), 0u);
    ASSERT_EQ(CallThrough(&info, 1, &result, binding_.handle(), u"dev-1"), 0u);
    const TransferSyntax other = syntax() == TransferSyntax::Ndr64 ? TransferSyntax::Ndr20 : TransferSyntax::Ndr64;
    info.pSyntaxInfo = const_cast<MIDL_SYNTAX_INFO*>(pal::rpc::ndr::FindSyntaxInfo(&info, other));
    ASSERT_NE(info.pSyntaxInfo, nullptr);
    info.nCount = 1;
    EXPECT_EQ(CallThrough(&info, 1, &result, binding_.handle(), u"dev-1"), DWORD(RPC_S_UNSUPPORTED_TRANS_SYN));
    EXPECT_EQ(Requests().size(), 2u);
}

TEST_P(ClientCall, RoundTripThroughTheServer) {
    pal::RpcServerOptions options;
    options.endpoints = {"ndr-test"};
    options.procedureCount = AGENT_RPC_PROCEDURE_COUNT;
    options.acceptNdr20 = syntax() == TransferSyntax::Ndr20;
    options.acceptNdr64 = syntax() == TransferSyntax::Ndr64;
    std::atomic<int> calls{0};
    std::string error;
    auto server = pal::RpcServer::Start(
        &AgentRpcInterface_ProxyInfo, options,
        [&](uint16_t opnum, const std::vector<pal::RpcValue>& in, const pal::RpcCaller& caller) {
            ++calls;
            EXPECT_EQ(caller.uid, getuid());
            pal::RpcProcedureReply reply;
            if (opnum == 0) {
                pal::RpcValue status = in[1];
                status.number = in[0].number * 10;
                reply.outValues = {status};
                reply.result = 1;
            } else if (opnum == 1) {
                reply.result = in[0].text == u"dev-1" ? 1 : 0;
            } else {
                pal::RpcValue buffer = in[2];
                for (uint8_t& byte : buffer.bytes) byte = static_cast<uint8_t>(byte + in[0].number);
                reply.outValues = {buffer};
                reply.result = in[1].number;
                if (in[0].number == 99) reply.arrayCountOverride = in[1].number + 1;
                if (in[0].number == 98) reply.faultStatus = RPC_S_CALL_FAILED;
            }
            return reply;
        },
        &error);
    ASSERT_TRUE(server) << error;

    int32_t result = 0;
    int32_t status = 0;
    ASSERT_EQ(Call(0, &result, binding_.handle(), 4, &status), 0u);
    EXPECT_EQ(status, 40);
    EXPECT_EQ(result, 1);
    ASSERT_EQ(Call(1, &result, binding_.handle(), u"dev-1"), 0u);
    EXPECT_EQ(result, 1);
    ASSERT_EQ(Call(1, &result, binding_.handle(), u"dev-2"), 0u);
    EXPECT_EQ(result, 0);
    uint8_t memory[3 + 1] = {1, 2, 3, 0x5a};
    ASSERT_EQ(Call(2, &result, binding_.handle(), 1, 3, memory), 0u);
    EXPECT_EQ(Bytes(memory, memory + 4), (Bytes{2, 3, 4, 0x5a}));
    EXPECT_EQ(result, 3);
    EXPECT_EQ(Call(2, &result, binding_.handle(), 99, 3, memory), DWORD(RPC_X_BAD_STUB_DATA));
    EXPECT_EQ(Call(2, &result, binding_.handle(), 98, 3, memory), DWORD(RPC_S_CALL_FAILED));
    EXPECT_EQ(memory[3], 0x5a);
    EXPECT_EQ(calls.load(), 6);
    server->Stop();
}

INSTANTIATE_TEST_SUITE_P(Syntaxes, ClientCall, ::testing::Values(TransferSyntax::Ndr20, TransferSyntax::Ndr64),
                         [](const ::testing::TestParamInfo<TransferSyntax>& info) {
                             return std::string(info.param == TransferSyntax::Ndr64 ? "NDR64" : "NDR");
                         });

}  // namespace
