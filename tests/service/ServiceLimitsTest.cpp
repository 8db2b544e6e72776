// What one caller can hold of the service: a crowd of stalled connections locks nobody out and is closed in
// time, endless empty fragments hold nothing, and the memory of a burst of large calls goes back to the system
// once the burst is over.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "ServiceTestSupport.h"

namespace {

int Connect(const struct sockaddr_un& address) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct sockaddr_un AddressOf(const RunningService& service) {
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string path = service.SocketPath(kCurrentEndpoint);
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

int Connect(const RunningService& service) { return Connect(AddressOf(service)); }

// Little-endian header of a DCE PDU of `type`, with the flags and the fragment length given.
std::vector<uint8_t> Header(uint8_t type, uint8_t flags, uint16_t length, uint32_t callId) {
    return {5, 0, type, flags, 0x10, 0, 0, 0, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), 0, 0,
            static_cast<uint8_t>(callId), 0, 0, 0};
}

// A bind for context 0 of the agent interface over NDR 2.0, as any DCE client writes it.
std::vector<uint8_t> Bind() {
    std::vector<uint8_t> bytes = Header(11, 3, 72, 1);
    const uint8_t body[] = {
        0xb8, 0x10, 0xb8, 0x10, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0,
        // abstract syntax: never matched here; the service answers the bind either way
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
        0x04, 0x5d, 0x88, 0x8a, 0xeb, 0x1c, 0xc9, 0x11, 0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60, 2, 0, 0, 0};
    bytes.insert(bytes.end(), body, body + sizeof body);
    return bytes;
}

enum class Stall { Silent, HalfHeader, BoundIdle, HalfFragment, FirstFragmentOnly };

int OpenStalled(const RunningService& service, Stall kind) {
    int fd = Connect(service);
    if (fd < 0) return fd;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> request = Header(0, kind == Stall::FirstFragmentOnly ? 1 : 3, 88, 2);
    request.resize(88);
    switch (kind) {
        case Stall::Silent: break;
        case Stall::HalfHeader: bytes.assign(request.begin(), request.begin() + 8); break;
        case Stall::BoundIdle: bytes = Bind(); break;
        case Stall::HalfFragment:
            bytes = Bind();
            bytes.insert(bytes.end(), request.begin(), request.begin() + 40);
            break;
        case Stall::FirstFragmentOnly:
            bytes = Bind();
            bytes.insert(bytes.end(), request.begin(), request.end());
            break;
    }
    if (!bytes.empty()) send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return fd;
}

// Whether the service has closed `fd`, reading past whatever it answered.
bool Closed(int fd) {
    uint8_t buffer[512];
    for (;;) {
        ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0) return true;
        if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

TEST(ServiceLimitsTest, StalledConnectionsOfOneCallerLockNobodyOutAndAreClosedInTime) {
    RunningService service({});
    ASSERT_TRUE(service.WaitReady());
    constexpr Stall kinds[] = {Stall::Silent, Stall::HalfHeader, Stall::BoundIdle, Stall::HalfFragment,
                               Stall::FirstFragmentOnly};
    std::vector<std::pair<Stall, int>> crowd;
    for (int i = 0; i < 300; ++i) {
        Stall kind = kinds[i % 5];
        int fd = OpenStalled(service, kind);
        ASSERT_GE(fd, 0) << i;
        crowd.emplace_back(kind, fd);
    }
    // More than one caller may hold: once the idle ones have waited a second, they give way.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ServiceBinding binding(kCurrentEndpoint);
    int32_t deviceStatus = 0;
    EXPECT_EQ(binding.GetNBDeviceStatus(1, &deviceStatus).status, RPC_S_OK);

    // Every connection stalled before or inside a PDU is closed within the service's time limit.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    size_t open = 0;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        open = 0;
        for (const auto& [kind, fd] : crowd) {
            if (kind != Stall::BoundIdle && !Closed(fd)) ++open;
        }
    } while (open > 0 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(open, 0u);
    for (const auto& entry : crowd) close(entry.second);
    EXPECT_EQ(binding.GetNBDeviceStatus(1, &deviceStatus).status, RPC_S_OK);
}

// Connects and binds; true once the service acknowledged the bind, false when it refused or closed. With
// `halfHeader`, sends only the start of the bind's header and leaves the connection there.
bool ConnectBound(const struct sockaddr_un& address, const std::vector<uint8_t>& bind, bool halfHeader, int* fd) {
    *fd = Connect(address);
    if (*fd < 0) return false;
    if (halfHeader) return send(*fd, bind.data(), 8, MSG_NOSIGNAL) == 8;
    uint8_t reply[16];
    size_t got = 0;
    bool acknowledged = send(*fd, bind.data(), bind.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bind.size());
    while (acknowledged && got < sizeof reply) {
        ssize_t part = recv(*fd, reply + got, sizeof reply - got, 0);
        acknowledged = part > 0;
        if (part > 0) got += static_cast<size_t>(part);
    }
    if (acknowledged && reply[2] == 12) {
        // The rest of the bind_ack, so that the connection's next byte is the service's next PDU.
        uint8_t rest[256];
        size_t left = static_cast<size_t>(reply[8] | reply[9] << 8) - sizeof reply;
        while (left > 0) {
            ssize_t part = recv(*fd, rest, std::min(left, sizeof rest), 0);
            if (part <= 0) break;
            left -= static_cast<size_t>(part);
        }
        return true;
    }
    close(*fd);
    *fd = -1;
    return false;
}

// A caller of its own, as another user: a child process that holds `count` bound idle connections (or ones
// stalled inside their first header) and opens a new one for each that the service closes, until `stop` is
// closed. It writes one byte to `ready` once all are open, and at the end the number of connections it lost
// after holding them for a second: those a newcomer took, not the re-opens the service refused. Only system calls after the fork: the test process
// has threads. The test's end of `stop` is close-on-exec and closed here, so that only the test holds it.
pid_t StartCrowd(const struct sockaddr_un& address, uid_t uid, bool halfHeader, size_t count, int ready,
                 const int stop[2]) {
    const std::vector<uint8_t> bind = Bind();
    std::vector<int> fds(count, -1);
    std::vector<struct pollfd> watched(count + 1);
    std::vector<int64_t> openedAt(count);
    pid_t pid = fork();
    if (pid != 0) return pid;
    close(stop[1]);
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
    for (size_t i = 0; i < count;) {
        if (ConnectBound(address, bind, halfHeader, &fds[i])) ++i;
    }
    uint8_t signal = 1;
    if (write(ready, &signal, 1) != 1) _exit(3);
    auto now = [] {
        struct timespec clock;
        clock_gettime(CLOCK_MONOTONIC, &clock);
        return static_cast<int64_t>(clock.tv_sec) * 1000 + clock.tv_nsec / 1000000;
    };
    for (size_t i = 0; i < count; ++i) openedAt[i] = now();
    uint32_t lost = 0;
    for (;;) {
        for (size_t i = 0; i < count; ++i) watched[i] = {fds[i], POLLIN, 0};
        watched[count] = {stop[0], POLLIN, 0};
        if (poll(watched.data(), watched.size(), 10) < 0 && errno != EINTR) _exit(3);
        if (watched[count].revents != 0) break;
        for (size_t i = 0; i < count; ++i) {
            if (fds[i] >= 0 && watched[i].revents == 0) continue;
            if (fds[i] >= 0) {
                close(fds[i]);
                if (now() - openedAt[i] > 1000) ++lost;
            }
            if (ConnectBound(address, bind, halfHeader, &fds[i])) openedAt[i] = now();
        }
    }
    if (write(ready, &lost, sizeof lost) != sizeof lost) _exit(3);
    _exit(0);
}

// One call as `uid` with the test client that `client` runs, from a process of its own; its status and how long
// it took.
std::pair<int, std::chrono::milliseconds> CallAs(uid_t uid, std::vector<std::string> client) {
    client.insert(client.end(), {kCurrentEndpoint, "1", "16"});
    std::vector<char*> arguments;
    for (std::string& argument : client) arguments.push_back(argument.data());
    arguments.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, 1) < 0 || setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
            _exit(3);
        }
        execv(arguments[0], arguments.data());
        _exit(3);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

// Two users each fill their share of the listener and re-open whatever the service closes: neither can push the
// other, root or a third user out. The limit checked is that of a call answered at once, against one that waits
// out a refusal or a time limit.
TEST(ServiceLimitsTest, TwoUsersReopeningTheirConnectionsLockNobodyOut) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to call as other users";
    struct Case {
        const char* name;
        bool halfHeaders[2];  // of each user's connections
    };
    const Case cases[] = {
        {"both holding bound idle connections", {false, false}},
        {"one holding connections stalled inside their first header", {false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunningService service({"--socket-mode", "0666"});
        ASSERT_TRUE(service.WaitReady());
        ASSERT_EQ(chmod(service.Directory().RpcDirectory().c_str(), 0755), 0);
        ASSERT_EQ(chmod((service.Directory() / "").c_str(), 0755), 0);
        // The third user runs a copy of the client: the build tree may be out of that user's reach.
        const std::vector<std::string> client = service.Directory().CopyProgramForAnyUser(
            "client-bin", SERVICE_TEST_CLIENT_PATH, {WINPAL_HOST_PATH, WINPAL_PATH});
        const struct sockaddr_un address = AddressOf(service);
        constexpr uid_t kUsers[] = {64001, 64002};
        constexpr uid_t kThirdUser = 64003;
        constexpr size_t kShare = 256;
        int ready[2];
        int stop[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
        std::vector<pid_t> crowds;
        for (int user = 0; user < 2; ++user) {
            crowds.push_back(StartCrowd(address, kUsers[user], c.halfHeaders[user], kShare, ready[1], stop));
        }
        close(ready[1]);
        close(stop[0]);
        for (size_t i = 0; i < crowds.size(); ++i) {
            uint8_t signal = 0;
            ASSERT_EQ(read(ready[0], &signal, 1), 1) << "a crowd did not get its connections";
        }
        // Every crowd connection has now waited long enough to give way to a newcomer.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE(round);
            auto [thirdStatus, thirdTime] = CallAs(kThirdUser, client);
            EXPECT_EQ(thirdStatus, 0) << "the third user's call";
            EXPECT_LT(thirdTime.count(), 1000) << "the third user's call";
            auto start = std::chrono::steady_clock::now();
            ServiceBinding binding(kCurrentEndpoint);
            int32_t deviceStatus = 0;
            EXPECT_EQ(binding.GetNBDeviceStatus(1, &deviceStatus).status, RPC_S_OK) << "root's call";
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "root's call";
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        close(stop[1]);
        uint32_t lost = 0;
        for (pid_t crowd : crowds) {
            uint32_t count = 0;
            EXPECT_EQ(read(ready[0], &count, sizeof count), static_cast<ssize_t>(sizeof count));
            lost += count;
            int status = -1;
            waitpid(crowd, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        close(ready[0]);
        // Each newcomer takes one slot from a crowd, and the crowd re-opening it takes none from anyone: no
        // cascade through the connections held.
        EXPECT_LE(lost, 24u);
    }
}

// A request whose fragments keep coming empty adds nothing to hold, however many arrive.
TEST(ServiceLimitsTest, EndlessEmptyFragmentsHoldNoMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators keep freed memory by design";
#endif
    RunningService service({});
    ASSERT_TRUE(service.WaitReady());
    const long before = ProcessMemoryKiB(service.Pid(), "VmRSS");
    ASSERT_GT(before, 0);
    int fd = OpenStalled(service, Stall::FirstFragmentOnly);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> empty = Header(0, 0, 24, 2);
    empty.resize(24);
    std::vector<uint8_t> batch;
    for (int i = 0; i < 4096; ++i) batch.insert(batch.end(), empty.begin(), empty.end());
    // 24 MiB of fragment headers, well within the time a transfer may take.
    for (int sent = 0; sent < 256; ++sent) {
        if (send(fd, batch.data(), batch.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(batch.size())) break;
    }
    const long peak = ProcessMemoryKiB(service.Pid(), "VmHWM");
    close(fd);
    EXPECT_LT(peak - before, 8L << 10) << "before " << before << " KiB, peak " << peak << " KiB";
}

TEST(ServiceLimitsTest, MemoryOfABurstOfLargeCallsGoesBackWhenIdle) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators keep freed memory by design";
#endif
    RunningService service({});
    ASSERT_TRUE(service.WaitReady());
    auto binding = std::make_unique<ServiceBinding>(kCurrentEndpoint);
    int32_t deviceStatus = 0;
    ASSERT_EQ(binding->GetNBDeviceStatus(1, &deviceStatus).status, RPC_S_OK);
    long before = ProcessMemoryKiB(service.Pid(), "VmRSS");
    ASSERT_GT(before, 0);

    constexpr int kCallers = 250;
    constexpr int32_t kBytes = 1000000;
    std::vector<std::thread> callers;
    std::vector<RPC_STATUS> statuses(kCallers, -1);
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            std::vector<uint8_t> buffer(kBytes, static_cast<uint8_t>(i));
            statuses[i] = binding->AgentRequest(1, kBytes, buffer.data()).status;
        });
    }
    for (std::thread& caller : callers) caller.join();
    for (int i = 0; i < kCallers; ++i) EXPECT_EQ(statuses[i], RPC_S_OK) << i;
    long peak = ProcessMemoryKiB(service.Pid(), "VmHWM");
    // The caller goes away with its pooled connections, and with them what the service holds for each.
    binding.reset();

    // Given back within a few seconds of quiet: no more than 64 MiB above where it started.
    constexpr long kMarginKiB = 64 << 10;
    long now = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        now = ProcessMemoryKiB(service.Pid(), "VmRSS");
    } while (now - before > kMarginKiB && std::chrono::steady_clock::now() < deadline);
    EXPECT_LT(now - before, kMarginKiB) << "before " << before << " KiB, peak " << peak << " KiB, now " << now;
}

}  // namespace
