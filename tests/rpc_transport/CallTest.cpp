// Calls from the client channel to listeners over real sockets: syntax negotiation, failures and their codes,
// fragmentation both ways, parallel calls, peer identity, and the exact PDUs the client sends.
#include <poll.h>
#include <pwd.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "RpcTestSupport.h"
#include "rpc/wire/pdu.h"

namespace pdu = pal::rpc::pdu;

namespace {

struct SyntaxCase {
    bool serverNdr20;
    bool serverNdr64;
    std::vector<TransferSyntax> offered;
    RPC_STATUS status;
    TransferSyntax expected;
};

TEST(Call, SettlesOnTheFirstOfferedSyntaxTheServerAccepts) {
    const SyntaxCase cases[] = {
        {true, true, {TransferSyntax::Ndr20, TransferSyntax::Ndr64}, RPC_S_OK, TransferSyntax::Ndr20},
        {true, true, {TransferSyntax::Ndr64, TransferSyntax::Ndr20}, RPC_S_OK, TransferSyntax::Ndr64},
        {false, true, {TransferSyntax::Ndr20, TransferSyntax::Ndr64}, RPC_S_OK, TransferSyntax::Ndr64},
        {true, false, {TransferSyntax::Ndr64, TransferSyntax::Ndr20}, RPC_S_OK, TransferSyntax::Ndr20},
        {true, false, {TransferSyntax::Ndr64}, RPC_S_UNSUPPORTED_TRANS_SYN, TransferSyntax::Ndr20},
    };
    for (const SyntaxCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "server " << c.serverNdr20 << c.serverNdr64 << " offered "
                                          << c.offered.size() << " first " << static_cast<int>(c.offered[0]));
        std::string endpoint = UniqueEndpoint("syntax");
        pal::rpc::ListenerOptions options = EchoServer::Options(endpoint);
        options.acceptNdr20 = c.serverNdr20;
        options.acceptNdr64 = c.serverNdr64;
        EchoServer server(options);
        ASSERT_TRUE(server.started()) << server.error();
        BindingHandle binding(endpoint);
        CallResult result = Exchange(binding.handle(), kEcho, {1, 2, 3, 4}, c.offered);
        ASSERT_EQ(result.status, c.status);
        if (c.status != RPC_S_OK) {
            EXPECT_EQ(server.calls(), 0);
            continue;
        }
        EXPECT_EQ(result.syntax, c.expected);
        EXPECT_EQ(server.lastSyntax(), c.expected);
        EXPECT_EQ(result.reply, (std::vector<uint8_t>{1, 2, 3, 4}));
    }
}

TEST(Call, NoListenerIsServerUnavailable) {
    BindingHandle binding(UniqueEndpoint("nobody-home"));
    EXPECT_EQ(Exchange(binding.handle(), kEcho, {1}).status, RPC_S_SERVER_UNAVAILABLE);

    // A socket file left behind by a server that is gone.
    std::string endpoint = UniqueEndpoint("stale");
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s/%s", TestDirectory().c_str(), endpoint.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
    close(fd);
    BindingHandle stale(endpoint);
    EXPECT_EQ(Exchange(stale.handle(), kEcho, {1}).status, RPC_S_SERVER_UNAVAILABLE);
    unlink(address.sun_path);
}

TEST(Call, ListenerThatDoesNotKnowTheInterfaceIsUnknownIf) {
    std::string endpoint = UniqueEndpoint("unknown-if");
    pal::rpc::ListenerOptions options = EchoServer::Options(endpoint);
    options.knowInterface = false;
    EchoServer refusing(options);
    ASSERT_TRUE(refusing.started()) << refusing.error();
    BindingHandle binding(endpoint);
    EXPECT_EQ(Exchange(binding.handle(), kEcho, {1}).status, RPC_S_UNKNOWN_IF);

    std::string other = UniqueEndpoint("other-if");
    EchoServer server(other);
    ASSERT_TRUE(server.started()) << server.error();
    BindingHandle otherBinding(other);
    EXPECT_EQ(Exchange(otherBinding.handle(), kEcho, {1}, {TransferSyntax::Ndr20}, kOtherInterface).status,
              RPC_S_UNKNOWN_IF);
    EXPECT_EQ(refusing.calls() + server.calls(), 0);
}

TEST(Call, FaultReplyRaisesItsStatusAndTheBindingStaysUsable) {
    std::string endpoint = UniqueEndpoint("fault");
    EchoServer server(endpoint);
    ASSERT_TRUE(server.started()) << server.error();
    BindingHandle binding(endpoint);
    for (uint32_t status : {1783u, 0xC0000005u, 1745u}) {
        std::vector<uint8_t> request(4);
        memcpy(request.data(), &status, 4);
        EXPECT_EQ(static_cast<uint32_t>(Exchange(binding.handle(), kFaultWithStatus, request).status), status);
    }
    EXPECT_EQ(Exchange(binding.handle(), kEcho, {5}).reply, (std::vector<uint8_t>{5}));
}

TEST(Call, DroppedConnectionIsCallFailedAndTheNextCallConnectsAfresh) {
    std::string endpoint = UniqueEndpoint("drop");
    EchoServer server(endpoint);
    ASSERT_TRUE(server.started()) << server.error();
    BindingHandle binding(endpoint);
    ASSERT_EQ(Exchange(binding.handle(), kEcho, {1}).status, RPC_S_OK);
    EXPECT_EQ(Exchange(binding.handle(), kDrop, {2}).status, RPC_S_CALL_FAILED);
    CallResult next = Exchange(binding.handle(), kEcho, {3});
    EXPECT_EQ(next.status, RPC_S_OK);
    EXPECT_EQ(next.reply, (std::vector<uint8_t>{3}));
    EXPECT_EQ(server.calls(), 3);
}

// The server ending an idle pooled connection costs the next call nothing: it connects again.
TEST(Call, PooledConnectionClosedByARestartedServerIsNotReused) {
    std::string endpoint = UniqueEndpoint("restart");
    BindingHandle binding(endpoint);
    {
        EchoServer first(endpoint);
        ASSERT_TRUE(first.started()) << first.error();
        ASSERT_EQ(Exchange(binding.handle(), kEcho, {1}).status, RPC_S_OK);
    }
    EchoServer second(endpoint);
    ASSERT_TRUE(second.started()) << second.error();
    CallResult result = Exchange(binding.handle(), kEcho, {2});
    EXPECT_EQ(result.status, RPC_S_OK);
    EXPECT_EQ(second.calls(), 1);
}

TEST(Call, LargeStubDataArrivesWholeBothWays) {
    std::string endpoint = UniqueEndpoint("large");
    EchoServer server(endpoint);
    ASSERT_TRUE(server.started()) << server.error();
    BindingHandle binding(endpoint);
    for (size_t size : {size_t{0}, size_t{1}, size_t{4255}, size_t{4256}, size_t{4257}, size_t{20000},
                        size_t{300001}}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> request = Pattern(size, static_cast<uint8_t>(size));
        CallResult result = Exchange(binding.handle(), kEcho, request);
        ASSERT_EQ(result.status, RPC_S_OK);
        EXPECT_EQ(result.reply, request);
    }
}

TEST(Call, SixteenThreadsOnOneBindingAllCompleteOverSeveralConnections) {
    std::string endpoint = UniqueEndpoint("parallel");
    EchoServer server(endpoint);
    ASSERT_TRUE(server.started()) << server.error();
    // Calls on one connection follow each other, so four calls in the dispatch at once need four connections.
    server.SetGatherTarget(4);
    BindingHandle binding(endpoint);
    constexpr int kThreads = 16;
    std::vector<CallResult> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            results[i] = Exchange(binding.handle(), kGather, Pattern(100 + i * 1000, static_cast<uint8_t>(i)));
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].status, RPC_S_OK);
        EXPECT_EQ(results[i].reply, Pattern(100 + i * 1000, static_cast<uint8_t>(i)));
    }
    EXPECT_EQ(server.calls(), kThreads);
    EXPECT_GE(server.maxInFlight(), 4);
}

TEST(Call, FreedBindingWhileConnectionsArePooledIsRefused) {
    std::string endpoint = UniqueEndpoint("free-pooled");
    EchoServer server(endpoint);
    ASSERT_TRUE(server.started()) << server.error();
    BindingHandle binding(endpoint);
    ASSERT_EQ(Exchange(binding.handle(), kEcho, {1}).status, RPC_S_OK);
    RPC_BINDING_HANDLE stale = binding.handle();
    ASSERT_EQ(RpcBindingFree(binding.address()), RPC_S_OK);
    EXPECT_EQ(Exchange(stale, kEcho, {1}).status, RPC_S_INVALID_BINDING);
}

// A binding freed while a call on it is in flight stays alive for that call, but the handle is refused to every
// call after the free, on the thread that last called through it too.
TEST(Call, BindingFreedDuringACallIsRefusedToLaterCalls) {
    std::string endpoint = UniqueEndpoint("free-in-flight");
    EchoServer server(endpoint);
    ASSERT_TRUE(server.started()) << server.error();
    BindingHandle binding(endpoint);
    RPC_BINDING_HANDLE stale = binding.handle();
    ASSERT_EQ(Exchange(stale, kEcho, {1}).status, RPC_S_OK);
    CallResult held;
    std::thread inFlight([&] { held = Exchange(stale, kHold, {2}); });
    ASSERT_TRUE(server.WaitForHeld());
    EXPECT_EQ(RpcBindingFree(binding.address()), RPC_S_OK);
    EXPECT_EQ(Exchange(stale, kEcho, {3}).status, RPC_S_INVALID_BINDING);
    server.Release();
    inFlight.join();
    EXPECT_EQ(held.status, RPC_S_OK);
    EXPECT_EQ(held.reply, std::vector<uint8_t>{2});
    EXPECT_EQ(server.calls(), 2);
}

TEST(Call, OversizedRequestIsRefusedWithAFaultUnread) {
    std::string endpoint = UniqueEndpoint("oversized");
    pal::rpc::ListenerOptions options = EchoServer::Options(endpoint);
    options.maxRequestSize = 10000;
    EchoServer server(options);
    ASSERT_TRUE(server.started()) << server.error();
    BindingHandle binding(endpoint);
    EXPECT_EQ(Exchange(binding.handle(), kEcho, Pattern(10000)).status, RPC_S_OK);
    EXPECT_EQ(Exchange(binding.handle(), kEcho, Pattern(10001)).status, RPC_S_OUT_OF_MEMORY);
    EXPECT_EQ(Exchange(binding.handle(), kEcho, Pattern(500000)).status, RPC_S_OUT_OF_MEMORY);
    EXPECT_EQ(server.calls(), 1);
    EXPECT_EQ(Exchange(binding.handle(), kEcho, {7}).reply, (std::vector<uint8_t>{7}));

    // A client that understates its alloc hint is still stopped once the fragments add up past the limit.
    int fd = ConnectRaw(endpoint);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(BindRaw(fd));
    std::vector<uint8_t> chunk = Pattern(4000);
    bool refused = false;
    for (int i = 0; i < 4 && !refused; ++i) {
        uint8_t flags = i == 0 ? pdu::kFirstFrag : 0;
        if (!SendBytes(fd, pdu::EncodeRequest(9, flags, 16, 0, kEcho, nullptr, chunk.data(), chunk.size()))) break;
        struct pollfd entry = {fd, POLLIN, 0};
        refused = poll(&entry, 1, i == 2 ? 10000 : 100) == 1;
    }
    std::vector<uint8_t> reply;
    ASSERT_TRUE(ReadPduRaw(fd, &reply));
    pdu::Fault fault;
    ASSERT_TRUE(pdu::DecodeFault(reply, &fault));
    EXPECT_EQ(fault.status, static_cast<uint32_t>(RPC_S_OUT_OF_MEMORY));
    EXPECT_FALSE(ReadPduRaw(fd, &reply)) << "the connection ends after the refusal";
    close(fd);
    EXPECT_EQ(server.calls(), 2);
}

// The principal is checked before the first byte goes out: a server of another user learns nothing.
TEST(PeerIdentity, MismatchIsAccessDeniedBeforeAnythingIsSent) {
    std::string endpoint = UniqueEndpoint("impostor");
    size_t received = 0;
    bool ended = false;
    RawPeer peer(endpoint, [&](int fd) {
        uint8_t buffer[512];
        struct pollfd entry = {fd, POLLIN, 0};
        while (poll(&entry, 1, 10000) == 1) {
            ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                ended = got == 0;
                break;
            }
            received += static_cast<size_t>(got);
        }
    });
    ASSERT_TRUE(peer.listening());
    BindingHandle binding(endpoint);
    std::u16string other = geteuid() == 0 ? u"nobody" : u"0";
    RPC_SECURITY_QOS qos = {RPC_C_SECURITY_QOS_VERSION, RPC_C_QOS_CAPABILITIES_MUTUAL_AUTH,
                            RPC_C_QOS_IDENTITY_STATIC, RPC_C_IMP_LEVEL_IDENTIFY};
    ASSERT_EQ(RpcBindingSetAuthInfoExW(binding.handle(), other.data(), RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                       RPC_C_AUTHN_WINNT, nullptr, RPC_C_AUTHZ_NONE, &qos),
              RPC_S_OK);
    EXPECT_EQ(Exchange(binding.handle(), kEcho, {1, 2, 3}).status, RPC_S_ACCESS_DENIED);
    peer.Join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(received, 0u);
}

TEST(PeerIdentity, MatchingPrincipalByNameOrUidIsServed) {
    std::string endpoint = UniqueEndpoint("genuine");
    EchoServer server(endpoint);
    ASSERT_TRUE(server.started()) << server.error();
    struct passwd* self = getpwuid(geteuid());
    ASSERT_NE(self, nullptr);
    for (const std::string& principal : {std::string(self->pw_name), std::to_string(geteuid())}) {
        SCOPED_TRACE(principal);
        BindingHandle binding(endpoint);
        std::u16string name = Wide(principal);
        ASSERT_EQ(RpcBindingSetAuthInfoExW(binding.handle(), name.data(), RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                           RPC_C_AUTHN_WINNT, nullptr, RPC_C_AUTHZ_NONE, nullptr),
                  RPC_S_OK);
        CallResult result = Exchange(binding.handle(), kEcho, {4, 5});
        EXPECT_EQ(result.status, RPC_S_OK);
        EXPECT_EQ(result.reply, (std::vector<uint8_t>{4, 5}));
    }
    EXPECT_EQ(server.lastUid(), geteuid());
}

// With a server that really runs as another user: the principal decides, and a refused call never reaches it.
TEST(PeerIdentity, ServerOfAnotherUserInAChildProcess) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start a server as another user";
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // A directory the child may create its socket in, and that only it and root can use.
    ScratchDirectory directory("agent-rpc-nobody");
    ASSERT_EQ(chown(directory.Path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ScopedSetting setting("PAL_NCALRPC_DIR", directory.Path());
    std::string endpoint = "served-by-nobody";
    {
        ChildProcess server({RPC_TEST_SERVER_PATH, "--user", "nobody", "--endpoint", endpoint});
        ASSERT_TRUE(server.Started());
        ASSERT_TRUE(server.WaitForOutput("listening")) << server.ErrorOutput();

        BindingHandle refused(endpoint);
        std::u16string root = u"root";
        ASSERT_EQ(RpcBindingSetAuthInfoExW(refused.handle(), root.data(), RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                           RPC_C_AUTHN_WINNT, nullptr, RPC_C_AUTHZ_NONE, nullptr),
                  RPC_S_OK);
        EXPECT_EQ(Exchange(refused.handle(), kEcho, {1}).status, RPC_S_ACCESS_DENIED);

        BindingHandle accepted(endpoint);
        std::u16string name = u"nobody";
        ASSERT_EQ(RpcBindingSetAuthInfoExW(accepted.handle(), name.data(), RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                           RPC_C_AUTHN_WINNT, nullptr, RPC_C_AUTHZ_NONE, nullptr),
                  RPC_S_OK);
        CallResult result = Exchange(accepted.handle(), kEcho, {6, 7});
        EXPECT_EQ(result.status, RPC_S_OK);
        EXPECT_EQ(result.reply, (std::vector<uint8_t>{6, 7}));

        server.CloseInput();
        EXPECT_EQ(server.Wait(), 0) << server.ErrorOutput();
        EXPECT_NE(server.Output().find("calls 1\n"), std::string::npos) << server.Output();
    }
    EXPECT_EQ(rmdir(directory.Path().c_str()), 0) << "the child removed its socket when it stopped";
}

// Scripted servers for what the listener never sends: the client refuses each without hanging.
struct BrokenServerCase {
    const char* name;
    std::function<void(int fd, const std::vector<uint8_t>& request)> answer;
    RPC_STATUS status;
};

TEST(Call, BrokenServersRaiseCallFailedOrProtocolError) {
    const uint8_t stub[4] = {1, 2, 3, 4};
    const BrokenServerCase cases[] = {
        {"ends before the response", [](int, const std::vector<uint8_t>&) {}, RPC_S_CALL_FAILED},
        {"half a header",
         [](int fd, const std::vector<uint8_t>& request) {
             std::vector<uint8_t> whole = pdu::EncodeResponse(CallIdOf(request), 3, 4, 0, nullptr, 0);
             SendBytes(fd, std::vector<uint8_t>(whole.begin(), whole.begin() + 10));
         },
         RPC_S_CALL_FAILED},
        {"short body",
         [&](int fd, const std::vector<uint8_t>& request) {
             std::vector<uint8_t> whole = pdu::EncodeResponse(CallIdOf(request), 3, 4, 0, stub, 4);
             whole.pop_back();
             SendBytes(fd, whole);
         },
         RPC_S_CALL_FAILED},
        {"wrong call id",
         [&](int fd, const std::vector<uint8_t>& request) {
             SendBytes(fd, pdu::EncodeResponse(CallIdOf(request) + 1, 3, 4, 0, stub, 4));
         },
         RPC_S_PROTOCOL_ERROR},
        {"big-endian data representation",
         [&](int fd, const std::vector<uint8_t>& request) {
             // The header's integers in that order too, so the PDU is framed as a big-endian peer sends it.
             std::vector<uint8_t> whole = pdu::EncodeResponse(CallIdOf(request), 3, 4, 0, stub, 4);
             whole[4] = 0x00;
             for (size_t at : {8, 10, 12, 14, 16, 18, 20}) std::swap(whole[at], whole[at + 1]);
             for (size_t at : {12, 16}) std::swap(whole[at], whole[at + 2]), std::swap(whole[at + 1], whole[at + 3]);
             SendBytes(fd, whole);
         },
         RPC_S_PROTOCOL_ERROR},
        {"fragment longer than offered",
         [&](int fd, const std::vector<uint8_t>& request) {
             std::vector<uint8_t> big(pdu::kMaxFragment - pdu::kResponseHeaderSize + 1);
             SendBytes(fd, pdu::EncodeResponse(CallIdOf(request), 3, static_cast<uint32_t>(big.size()), 0, big.data(),
                                               big.size()));
         },
         RPC_S_PROTOCOL_ERROR},
        {"bind_ack instead of a response",
         [&](int fd, const std::vector<uint8_t>& request) {
             pdu::BindAck ack;
             SendBytes(fd, pdu::EncodeBindAck(CallIdOf(request), ack));
         },
         RPC_S_PROTOCOL_ERROR},
        {"first fragment without the first flag",
         [&](int fd, const std::vector<uint8_t>& request) {
             SendBytes(fd, pdu::EncodeResponse(CallIdOf(request), pdu::kLastFrag, 4, 0, stub, 4));
         },
         RPC_S_PROTOCOL_ERROR},
    };
    for (const BrokenServerCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string endpoint = UniqueEndpoint("broken");
        RawPeer peer(endpoint, [&](int fd) {
            std::vector<uint8_t> bind;
            if (!ReadPduRaw(fd, &bind) || !SendBytes(fd, AckFor(bind))) return;
            std::vector<uint8_t> request;
            if (ReadPduRaw(fd, &request)) c.answer(fd, request);
        });
        ASSERT_TRUE(peer.listening());
        BindingHandle binding(endpoint);
        EXPECT_EQ(Exchange(binding.handle(), kEcho, {1, 2, 3, 4}).status, c.status);
    }
}

// A pooled connection is closed as soon as its binding is freed or re-authenticated: the server sees the end
// of the stream then, not when the client process ends.
TEST(Call, PooledConnectionClosesWhenItsBindingIsFreedOrReauthenticated) {
    const std::pair<const char*, std::function<RPC_STATUS(BindingHandle&)>> cases[] = {
        {"freed", [](BindingHandle& binding) { return RpcBindingFree(binding.address()); }},
        {"authentication changed",
         [](BindingHandle& binding) {
             return RpcBindingSetAuthInfoExW(binding.handle(), nullptr, RPC_C_AUTHN_LEVEL_NONE, RPC_C_AUTHN_NONE,
                                             nullptr, RPC_C_AUTHZ_NONE, nullptr);
         }},
    };
    const uint8_t stub[1] = {9};
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        std::string endpoint = UniqueEndpoint("pooled-close");
        bool ended = false;
        RawPeer peer(endpoint, [&](int fd) {
            std::vector<uint8_t> bind;
            std::vector<uint8_t> request;
            if (!ReadPduRaw(fd, &bind) || !SendBytes(fd, AckFor(bind)) || !ReadPduRaw(fd, &request) ||
                !SendBytes(fd, pdu::EncodeResponse(CallIdOf(request), 3, 1, 0, stub, 1))) {
                return;
            }
            struct pollfd entry = {fd, POLLIN, 0};
            uint8_t byte;
            ended = poll(&entry, 1, 10000) == 1 && recv(fd, &byte, 1, 0) == 0;
        });
        ASSERT_TRUE(peer.listening());
        BindingHandle binding(endpoint);
        ASSERT_EQ(Exchange(binding.handle(), kEcho, {1}).status, RPC_S_OK);
        ASSERT_EQ(change(binding), RPC_S_OK);
        peer.Join();
        EXPECT_TRUE(ended);
    }
}

TEST(Call, BindNakRaisesByItsReason) {
    const std::pair<uint16_t, RPC_STATUS> cases[] = {
        {pdu::kNakTemporaryCongestion, RPC_S_SERVER_TOO_BUSY},
        {pdu::kNakProtocolVersionNotSupported, RPC_S_PROTOCOL_ERROR},
        {pdu::kNakNotSpecified, RPC_S_CALL_FAILED_DNE},
    };
    for (const auto& [reason, status] : cases) {
        SCOPED_TRACE(reason);
        std::string endpoint = UniqueEndpoint("nak");
        RawPeer peer(endpoint, [reason = reason](int fd) {
            std::vector<uint8_t> bind;
            if (ReadPduRaw(fd, &bind)) SendBytes(fd, pdu::EncodeBindNak(CallIdOf(bind), reason));
        });
        ASSERT_TRUE(peer.listening());
        BindingHandle binding(endpoint);
        EXPECT_EQ(Exchange(binding.handle(), kEcho, {1}).status, status);
    }
}

// The bytes on the wire: one context per offered syntax, and a request cut into fragments of the negotiated
// size with first and last flags, stub data in multiples of 8 but for the last, alloc hints counting down.
// A response's fragments are joined in the client's buffer however they arrive: all at once, or a few bytes
// at a time; of any sizes, empty ones among them.
TEST(Call, ResponseFragmentsAreJoinedWholeHoweverTheyArrive) {
    const std::vector<uint8_t> response = Pattern(9000, 9);
    for (size_t piece : {size_t{0}, size_t{7}}) {
        SCOPED_TRACE(piece);
        std::string endpoint = UniqueEndpoint("joined-response");
        RawPeer peer(endpoint, [&](int fd) {
            std::vector<uint8_t> bindPdu, request;
            if (!ReadPduRaw(fd, &bindPdu) || !SendBytes(fd, AckFor(bindPdu)) || !ReadPduRaw(fd, &request)) return;
            std::vector<uint8_t> fragments =
                Fragmented(pdu::kResponse, CallIdOf(request), 0, nullptr, response, {1400, 0, 8, 5000, 1});
            if (piece == 0) {
                SendBytes(fd, fragments);
            } else {
                SendInPieces(fd, fragments, piece);
            }
        });
        ASSERT_TRUE(peer.listening());
        BindingHandle binding(endpoint);
        CallResult result = Exchange(binding.handle(), 7, Pattern(10));
        EXPECT_EQ(result.status, RPC_S_OK);
        EXPECT_EQ(result.reply, response);
        peer.Join();
    }
}

TEST(Wire, BindAndFragmentedRequestAsSent) {
    std::string endpoint = UniqueEndpoint("capture");
    std::vector<uint8_t> bindPdu;
    std::vector<std::vector<uint8_t>> fragments;
    const std::vector<uint8_t> request = Pattern(3 * pdu::kMaxFragment);
    RawPeer peer(endpoint, [&](int fd) {
        if (!ReadPduRaw(fd, &bindPdu) || !SendBytes(fd, AckFor(bindPdu))) return;
        for (;;) {
            std::vector<uint8_t> fragment;
            if (!ReadPduRaw(fd, &fragment)) return;
            fragments.push_back(fragment);
            if ((fragment[3] & pdu::kLastFrag) != 0) break;
        }
        SendBytes(fd, pdu::EncodeResponse(CallIdOf(fragments[0]), 3, 2, 0, request.data(), 2));
    });
    ASSERT_TRUE(peer.listening());
    BindingHandle binding(endpoint);
    CallResult result = Exchange(binding.handle(), 7, request);
    ASSERT_EQ(result.status, RPC_S_OK);
    EXPECT_EQ(result.reply, (std::vector<uint8_t>{request[0], request[1]}));
    peer.Join();

    pdu::Bind bind;
    ASSERT_TRUE(pdu::DecodeBind(bindPdu, &bind));
    EXPECT_EQ(bind.assocGroup, 0u);
    EXPECT_EQ(bind.maxXmitFrag, pdu::kMaxFragment);
    EXPECT_EQ(bind.maxRecvFrag, pdu::kMaxFragment);
    ASSERT_EQ(bind.contexts.size(), 2u);
    for (uint16_t i = 0; i < 2; ++i) {
        EXPECT_EQ(bind.contexts[i].id, i);
        EXPECT_TRUE(pdu::SameSyntax(bind.contexts[i].abstractSyntax, kTestInterface));
        ASSERT_EQ(bind.contexts[i].transferSyntaxes.size(), 1u);
    }
    EXPECT_TRUE(pdu::SameSyntax(bind.contexts[0].transferSyntaxes[0], pal::rpc::kNdr20Syntax));
    EXPECT_TRUE(pdu::SameSyntax(bind.contexts[1].transferSyntaxes[0], pal::rpc::kNdr64Syntax));

    ASSERT_GE(fragments.size(), 3u);
    std::vector<uint8_t> reassembled;
    for (size_t i = 0; i < fragments.size(); ++i) {
        SCOPED_TRACE(i);
        pdu::Header header;
        ASSERT_TRUE(pdu::DecodeHeader(fragments[i].data(), fragments[i].size(), &header));
        pdu::Request part;
        ASSERT_TRUE(pdu::DecodeRequest(fragments[i], &part));
        EXPECT_LE(fragments[i].size(), pdu::kMaxFragment);
        EXPECT_EQ((header.flags & pdu::kFirstFrag) != 0, i == 0);
        EXPECT_EQ((header.flags & pdu::kLastFrag) != 0, i + 1 == fragments.size());
        EXPECT_EQ(header.callId, CallIdOf(fragments[0]));
        EXPECT_EQ(part.opnum, 7);
        EXPECT_EQ(part.contextId, 0);
        EXPECT_EQ(part.allocHint, request.size() - reassembled.size());
        if (i + 1 < fragments.size()) {
            EXPECT_EQ(part.stubSize % 8, 0u);
        }
        reassembled.insert(reassembled.end(), part.stub, part.stub + part.stubSize);
    }
    EXPECT_EQ(reassembled, request);
}

}  // namespace
