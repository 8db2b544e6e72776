// What one caller can hold of the service: a crowd of stalled connections locks nobody out and is closed in
// time, endless empty fragments hold nothing, and the memory of a burst of large calls goes back to the system
// once the burst is over.
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "ServiceTestSupport.h"

namespace {

int Connect(const RunningService& service) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string path = service.SocketPath(kCurrentEndpoint);
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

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
