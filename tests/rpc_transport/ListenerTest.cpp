// The listener's endpoints and connections: stale and live sockets, socket modes, clean stop, clients that go
// away in the middle of a call, and its limits against hostile clients, with and without io_uring.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/io_uring.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RpcTestSupport.h"
#include "rpc/wire/pdu.h"

namespace pdu = pal::rpc::pdu;

namespace {

std::string PathOf(const std::string& endpoint) { return TestDirectory() + "/" + endpoint; }

bool Exists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

TEST(Listener, SocketModeIsSetBeforeCallersArriveAndStopRemovesTheSocket) {
    for (mode_t mode : {mode_t{0600}, mode_t{0660}, mode_t{0666}}) {
        SCOPED_TRACE(mode);
        std::string endpoint = UniqueEndpoint("mode");
        pal::rpc::ListenerOptions options = EchoServer::Options(endpoint);
        options.socketMode = mode;
        EchoServer server(options);
        ASSERT_TRUE(server.started()) << server.error();
        struct stat status;
        ASSERT_EQ(lstat(PathOf(endpoint).c_str(), &status), 0);
        EXPECT_TRUE(S_ISSOCK(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, mode);
        server.Stop();
        EXPECT_FALSE(Exists(PathOf(endpoint)));
    }
}

TEST(Listener, ReplacesAStaleSocketButNeverALiveOneOrAFile) {
    std::string endpoint = UniqueEndpoint("stale");
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", PathOf(endpoint).c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
    close(fd);
    EchoServer server(endpoint);
    ASSERT_TRUE(server.started()) << server.error();

    EchoServer second(endpoint);
    EXPECT_FALSE(second.started());
    EXPECT_NE(second.error().find("in use"), std::string::npos) << second.error();
    BindingHandle binding(endpoint);
    EXPECT_EQ(Exchange(binding.handle(), kEcho, {1}).status, RPC_S_OK) << "the first server keeps its endpoint";

    std::string fileEndpoint = UniqueEndpoint("file");
    int file = open(PathOf(fileEndpoint).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(file, 0);
    close(file);
    EchoServer onFile(fileEndpoint);
    EXPECT_FALSE(onFile.started());
    EXPECT_TRUE(Exists(PathOf(fileEndpoint))) << "a file that is not a socket is left alone";
    unlink(PathOf(fileEndpoint).c_str());
}

TEST(Listener, RefusesEndpointNamesOutsideTheDirectory) {
    for (const char* name : {"../escape", "a/b", "..", ""}) {
        SCOPED_TRACE(name);
        EchoServer server(name);
        EXPECT_FALSE(server.started());
    }
    // A failed start leaves nothing behind, even for the endpoints before the bad one.
    std::string good = UniqueEndpoint("good");
    pal::rpc::ListenerOptions options = EchoServer::Options(good);
    options.endpoints.push_back("../bad");
    EchoServer server(options);
    EXPECT_FALSE(server.started());
    EXPECT_FALSE(Exists(PathOf(good)));
}

TEST(Listener, ServesEveryEndpoint) {
    std::string first = UniqueEndpoint("first");
    std::string second = UniqueEndpoint("second");
    pal::rpc::ListenerOptions options = EchoServer::Options(first);
    options.endpoints.push_back(second);
    EchoServer server(options);
    ASSERT_TRUE(server.started()) << server.error();
    for (const std::string& endpoint : {first, second}) {
        BindingHandle binding(endpoint);
        EXPECT_EQ(Exchange(binding.handle(), kEcho, {1}).status, RPC_S_OK) << endpoint;
    }
    server.Stop();
    EXPECT_FALSE(Exists(PathOf(first)));
    EXPECT_FALSE(Exists(PathOf(second)));
}

// The reply goes to a client that is gone: no SIGPIPE, no crash, and the listener serves the next caller.
TEST(Listener, ClientLeavingMidCallLeavesTheListenerServing) {
    std::string endpoint = UniqueEndpoint("leaver");
    EchoServer server(endpoint);
    ASSERT_TRUE(server.started()) << server.error();
    int fd = ConnectRaw(endpoint);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(BindRaw(fd));
    std::vector<uint8_t> stub = Pattern(30000);
    ASSERT_TRUE(SendBytes(fd, pdu::EncodeRequest(2, pdu::kFirstFrag | pdu::kLastFrag, 3000, 0, kHold, nullptr,
                                                 stub.data(), 3000)));
    ASSERT_TRUE(server.WaitForHeld());
    close(fd);
    server.Release();

    // Half a request, then gone.
    int half = ConnectRaw(endpoint);
    ASSERT_GE(half, 0);
    ASSERT_TRUE(BindRaw(half));
    std::vector<uint8_t> fragment =
        pdu::EncodeRequest(3, pdu::kFirstFrag, 8000, 0, kEcho, nullptr, stub.data(), 4000);
    ASSERT_TRUE(SendBytes(half, std::vector<uint8_t>(fragment.begin(), fragment.begin() + 100)));
    close(half);

    BindingHandle binding(endpoint);
    CallResult result = Exchange(binding.handle(), kEcho, stub);
    EXPECT_EQ(result.status, RPC_S_OK);
    EXPECT_EQ(result.reply, stub);
}

// A request's fragments are joined in the listener's buffer however they arrive: many at once with the next
// request behind them, or a few bytes at a time; of any sizes, empty ones and one with an object UUID among them.
TEST(Listener, FragmentsAreJoinedWholeHoweverTheyArrive) {
    std::string endpoint = UniqueEndpoint("joined");
    EchoServer server(endpoint);
    ASSERT_TRUE(server.started()) << server.error();
    const GUID object = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
    const std::vector<uint8_t> large = Pattern(9000, 3);
    const std::vector<uint8_t> small = Pattern(40, 5);
    const std::vector<uint8_t> requests = Fragmented(pdu::kRequest, 2, kEcho, nullptr, large, {1400, 0, 8, 3000, 1});
    const std::vector<uint8_t> withObject = Fragmented(pdu::kRequest, 2, kEcho, &object, large, {4000, 0});
    const std::vector<uint8_t> next = Fragmented(pdu::kRequest, 3, kEcho, nullptr, small, {0});
    for (size_t piece : {size_t{0}, size_t{7}}) {
        SCOPED_TRACE(piece);
        for (const std::vector<uint8_t>* first : {&requests, &withObject}) {
            int fd = ConnectRaw(endpoint);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(BindRaw(fd));
            std::vector<uint8_t> both = *first;
            both.insert(both.end(), next.begin(), next.end());
            ASSERT_TRUE(piece == 0 ? SendBytes(fd, both) : SendInPieces(fd, both, piece));
            for (const std::vector<uint8_t>* expected : {&large, &small}) {
                std::vector<uint8_t> reply;
                pdu::Response response;
                ASSERT_TRUE(ReadPduRaw(fd, &reply));
                ASSERT_TRUE(pdu::DecodeResponse(reply, &response));
                EXPECT_EQ(std::vector<uint8_t>(response.stub, response.stub + response.stubSize), *expected);
            }
            close(fd);
        }
    }
}

// A response larger than the fragment size the client takes goes out as the fragments DCE prescribes: each
// within that size, the stub data of all but the last a multiple of 8 bytes, the alloc hint what remains.
TEST(Listener, ResponseFragmentsAsSent) {
    std::string endpoint = UniqueEndpoint("response-fragments");
    EchoServer server(endpoint);
    ASSERT_TRUE(server.started()) << server.error();
    int fd = ConnectRaw(endpoint);
    ASSERT_GE(fd, 0);
    pdu::Bind bind;
    bind.maxRecvFrag = pdu::kMinFragment;
    bind.contexts.push_back({0, kTestInterface, {pal::rpc::kNdr20Syntax}});
    std::vector<uint8_t> ack;
    ASSERT_TRUE(SendBytes(fd, pdu::EncodeBind(1, bind)) && ReadPduRaw(fd, &ack));
    const std::vector<uint8_t> stub = Pattern(5000, 11);
    ASSERT_TRUE(SendBytes(fd, Fragmented(pdu::kRequest, 2, kEcho, nullptr, stub, {0})));
    const size_t perFragment = (pdu::kMinFragment - pdu::kResponseHeaderSize) & ~size_t{7};
    for (size_t offset = 0; offset < stub.size(); offset += perFragment) {
        SCOPED_TRACE(offset);
        const size_t chunk = std::min(perFragment, stub.size() - offset);
        const uint8_t flags = static_cast<uint8_t>((offset == 0 ? pdu::kFirstFrag : 0) |
                                                   (offset + chunk == stub.size() ? pdu::kLastFrag : 0));
        std::vector<uint8_t> fragment;
        ASSERT_TRUE(ReadPduRaw(fd, &fragment));
        EXPECT_EQ(fragment, pdu::EncodeResponse(2, flags, static_cast<uint32_t>(stub.size() - offset), 0,
                                                stub.data() + offset, chunk));
    }
    close(fd);
}

// Requests before a bind, or for a context that was never accepted, get nowhere.
TEST(Listener, RequestsOutsideTheBoundContextAreRefused) {
    std::string endpoint = UniqueEndpoint("unbound");
    EchoServer server(endpoint);
    ASSERT_TRUE(server.started()) << server.error();
    const uint8_t stub[8] = {};
    int early = ConnectRaw(endpoint);
    ASSERT_GE(early, 0);
    ASSERT_TRUE(SendBytes(early, pdu::EncodeRequest(1, pdu::kFirstFrag | pdu::kLastFrag, 8, 0, kEcho, nullptr, stub,
                                                    8)));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(ReadPduRaw(early, &reply));
    pdu::Fault earlyFault;
    ASSERT_TRUE(pdu::DecodeFault(reply, &earlyFault));
    EXPECT_EQ(earlyFault.status, static_cast<uint32_t>(RPC_S_PROTOCOL_ERROR));
    EXPECT_FALSE(ReadPduRaw(early, &reply)) << "a request before any bind ends the connection after its fault";
    close(early);

    int fd = ConnectRaw(endpoint);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(BindRaw(fd));
    ASSERT_TRUE(
        SendBytes(fd, pdu::EncodeRequest(2, pdu::kFirstFrag | pdu::kLastFrag, 8, 5, kEcho, nullptr, stub, 8)));
    ASSERT_TRUE(ReadPduRaw(fd, &reply));
    pdu::Fault fault;
    ASSERT_TRUE(pdu::DecodeFault(reply, &fault));
    EXPECT_EQ(fault.status, static_cast<uint32_t>(RPC_S_UNKNOWN_IF));
    close(fd);
    EXPECT_EQ(server.calls(), 0);
}

// Each context of a bind is answered on its own, and requests on every accepted one are served in its syntax.
TEST(Listener, BindAnswersEachContext) {
    std::string endpoint = UniqueEndpoint("contexts");
    EchoServer server(endpoint);
    ASSERT_TRUE(server.started()) << server.error();
    int fd = ConnectRaw(endpoint);
    ASSERT_GE(fd, 0);
    pdu::Bind bind;
    bind.contexts.push_back({0, kOtherInterface, {pal::rpc::kNdr64Syntax}});
    bind.contexts.push_back({1, kTestInterface, {pal::rpc::kNdr20Syntax}});
    bind.contexts.push_back({2, kTestInterface, {kOtherInterface, pal::rpc::kNdr64Syntax}});
    bind.contexts.push_back({3, kTestInterface, {kOtherInterface}});
    ASSERT_TRUE(SendBytes(fd, pdu::EncodeBind(1, bind)));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(ReadPduRaw(fd, &reply));
    pdu::BindAck ack;
    ASSERT_TRUE(pdu::DecodeBindAck(reply, &ack));
    ASSERT_EQ(ack.results.size(), 4u);
    EXPECT_NE(ack.assocGroup, 0u);
    EXPECT_EQ(ack.secondaryAddress, endpoint);
    EXPECT_EQ(ack.results[0].result, pdu::kProviderRejection);
    EXPECT_EQ(ack.results[0].reason, pdu::kAbstractSyntaxNotSupported);
    EXPECT_EQ(ack.results[1].result, pdu::kAcceptance);
    EXPECT_TRUE(pdu::SameSyntax(ack.results[1].transferSyntax, pal::rpc::kNdr20Syntax));
    EXPECT_EQ(ack.results[2].result, pdu::kAcceptance);
    EXPECT_TRUE(pdu::SameSyntax(ack.results[2].transferSyntax, pal::rpc::kNdr64Syntax));
    EXPECT_EQ(ack.results[3].result, pdu::kProviderRejection);
    EXPECT_EQ(ack.results[3].reason, pdu::kTransferSyntaxesNotSupported);

    const uint8_t stub[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::pair<uint16_t, TransferSyntax> served[] = {{1, TransferSyntax::Ndr20}, {2, TransferSyntax::Ndr64}};
    uint32_t callId = 2;
    for (const auto& [contextId, syntax] : served) {
        ASSERT_TRUE(SendBytes(fd, pdu::EncodeRequest(callId++, pdu::kFirstFrag | pdu::kLastFrag, 8, contextId, kEcho,
                                                     nullptr, stub, 8)));
        ASSERT_TRUE(ReadPduRaw(fd, &reply));
        pdu::Response response;
        ASSERT_TRUE(pdu::DecodeResponse(reply, &response)) << contextId;
        EXPECT_EQ(response.contextId, contextId);
        EXPECT_EQ(server.lastSyntax(), syntax) << contextId;
    }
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

// Each kind of stalled connection stays open a while, then is closed well within the listener's limits.
void ExpectEveryStallClosed(const std::string& endpoint) {
    for (Stall kind : kStalls) {
        SCOPED_TRACE(static_cast<int>(kind));
        int fd = OpenStalled(endpoint, kind);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(StillOpen(fd));
        EXPECT_TRUE(ClosedWithin(fd, 5000));
        close(fd);
    }
}

TEST(ListenerLimits, StalledAndIdleConnectionsAreClosedInTime) {
    std::string endpoint = UniqueEndpoint("stalled");
    pal::rpc::ListenerOptions options = EchoServer::Options(endpoint);
    options.idleTimeoutMs = 600;
    options.transferTimeoutMs = 300;
    EchoServer server(options);
    ASSERT_TRUE(server.started()) << server.error();
    ExpectEveryStallClosed(endpoint);
    // A call that keeps its connection busy in the dispatch is not cut, however long it takes.
    BindingHandle binding(endpoint);
    std::thread held([&] { EXPECT_EQ(Exchange(binding.handle(), kHold, {1}).status, RPC_S_OK); });
    ASSERT_TRUE(server.WaitForHeld());
    usleep(1000 * 1000);
    server.Release();
    held.join();
}

// Refuses io_uring to this thread and every thread it starts from now on, as container runtimes' filters do;
// false when the filter could not be set or io_uring is still given.
bool RefuseIoUringHere() {
#if defined(__x86_64__)
    struct sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog filter = {static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        return false;
    }
    struct io_uring_params params = {};
    return syscall(__NR_io_uring_setup, 1, &params) == -1 && errno == ENOSYS;
#else
    return false;
#endif
}

// Where the kernel gives no io_uring, connections wait for input in poll: calls of one and of several fragments
// are answered, and stalled and idle connections are still closed in time.
TEST(ListenerLimits, WithoutIoUringCallsAreAnsweredAndStalledConnectionsClosed) {
    std::thread refused([] {
        ASSERT_TRUE(RefuseIoUringHere());
        std::string endpoint = UniqueEndpoint("no-uring");
        pal::rpc::ListenerOptions options = EchoServer::Options(endpoint);
        options.idleTimeoutMs = 600;
        options.transferTimeoutMs = 300;
        EchoServer server(options);
        ASSERT_TRUE(server.started()) << server.error();
        {
            BindingHandle binding(endpoint);
            for (size_t size : {size_t{1}, size_t{64}, size_t{70000}}) {
                std::vector<uint8_t> stub = Pattern(size);
                CallResult result = Exchange(binding.handle(), kEcho, stub);
                EXPECT_EQ(result.status, RPC_S_OK) << size;
                EXPECT_EQ(result.reply, stub) << size;
            }
        }
        ExpectEveryStallClosed(endpoint);
        EXPECT_EQ(server.calls(), 3);
    });
    refused.join();
}

// The descriptors of this process that are io_uring instances.
size_t RingDescriptors() {
    size_t rings = 0;
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) return 0;
    while (struct dirent* entry = readdir(directory)) {
        char target[64] = {};
        if (readlinkat(dirfd(directory), entry->d_name, target, sizeof target - 1) > 0 &&
            strcmp(target, "anon_inode:[io_uring]") == 0) {
            ++rings;
        }
    }
    closedir(directory);
    return rings;
}

// A connection waiting in a ring holds a second descriptor: connections get rings only where the descriptor limit
// has room for two for every connection the listener admits, and are answered the same either way.
TEST(ListenerLimits, ConnectionsWaitInRingsOnlyWhereTheDescriptorLimitHoldsThem) {
    struct Case {
        const char* name;
        size_t maxConnections;
        size_t rings;  // for the two connections below
    } cases[] = {
        {"a few connections", 8, 2},
        {"more connections than any descriptor limit holds twice", size_t{1} << 30, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string endpoint = UniqueEndpoint("rings");
        pal::rpc::ListenerOptions options = EchoServer::Options(endpoint);
        options.maxConnections = c.maxConnections;
        const size_t before = RingDescriptors();
        EchoServer server(options);
        ASSERT_TRUE(server.started()) << server.error();
        {
            BindingHandle first(endpoint);
            BindingHandle second(endpoint);
            for (RPC_BINDING_HANDLE binding : {first.handle(), second.handle()}) {
                CallResult result = Exchange(binding, kEcho, Pattern(64));
                EXPECT_EQ(result.status, RPC_S_OK);
                EXPECT_EQ(result.reply, Pattern(64));
            }
            EXPECT_EQ(RingDescriptors() - before, c.rings);
        }
        server.Stop();
        EXPECT_EQ(RingDescriptors(), before);
    }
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
