// The three procedures as a client sees them on each transfer syntax, the fault modes and the endpoints.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "ServiceTestSupport.h"

namespace {

class ServiceOnSyntax : public testing::TestWithParam<std::string> {
protected:
    std::vector<std::string> SyntaxOption(std::vector<std::string> more = {}) const {
        std::vector<std::string> options = {"--syntax", GetParam()};
        options.insert(options.end(), more.begin(), more.end());
        return options;
    }
};

INSTANTIATE_TEST_SUITE_P(Syntaxes, ServiceOnSyntax, testing::Values("ndr20", "ndr64"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

TEST_P(ServiceOnSyntax, DeviceStatusComesFromTheRegistry) {
    RunningService service(SyntaxOption());
    ASSERT_TRUE(service.WaitReady());
    ServiceBinding binding(kCurrentEndpoint);
    ASSERT_EQ(binding.CreationStatus(), RPC_S_OK);
    struct {
        int32_t code;
        int32_t sent;
        int32_t result;
        int32_t status;  // written back
    } cases[] = {
        {1, 0, 1, 100},
        {2, 55, 1, -7},
        {INT32_MIN, -1, 1, INT32_MAX},
        {3, 55, 0, 55},  // unknown: the status comes back as sent
        {-1, INT32_MIN, 0, INT32_MIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        int32_t status = c.sent;
        CallOutcome outcome = binding.GetNBDeviceStatus(c.code, &status);
        ASSERT_EQ(outcome.status, RPC_S_OK);
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(status, c.status);
    }
}

TEST_P(ServiceOnSyntax, DeviceIdentifiersAreMatchedExactly) {
    RunningService service(SyntaxOption());
    ASSERT_TRUE(service.WaitReady());
    ServiceBinding binding(kCurrentEndpoint);
    struct {
        std::u16string id;
        int32_t result;
    } cases[] = {
        {u"DEV-001", 1},
        {u"dev-001", 0},
        {u"DEV-00", 0},
        {u"Dev-\u00DCn\u00EFcode", 1},
        {u"\U0001F600-sensor", 1},
        {u"", 0},  // goes out as the NUL alone
        {std::u16string(3000, u'x'), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.size());
        CallOutcome outcome = binding.DeviceIdExist(c.id);
        ASSERT_EQ(outcome.status, RPC_S_OK);
        EXPECT_EQ(outcome.result, c.result);
    }
}

TEST_P(ServiceOnSyntax, RequestsRewriteTheBuffer) {
    RunningService service(SyntaxOption());
    ASSERT_TRUE(service.WaitReady());
    ServiceBinding binding(kCurrentEndpoint);
    const std::vector<uint8_t> five = {0x00, 0x01, 0x5A, 0xA5, 0xFF};
    std::vector<uint8_t> large(200000);
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7);
    auto transformed = [](std::vector<uint8_t> bytes) {
        for (uint8_t& byte : bytes) byte ^= 0x5A;
        return bytes;
    };
    struct {
        const char* name;
        int32_t code;
        std::vector<uint8_t> in;
        int32_t result;
        std::vector<uint8_t> out;
    } cases[] = {
        {"echo", 1, five, 5, five},
        {"echo of nothing", 1, {}, 0, {}},
        {"transform", 2, five, 5, {0x5A, 0x5B, 0x00, 0xFF, 0xA5}},
        {"transform of nothing", 2, {}, 0, {}},
        {"transform of many fragments", 2, large, 200000, transformed(large)},
        {"device count", 3, {9, 9, 9, 9, 9, 9}, 3, {3, 0, 0, 0, 9, 9}},
        {"device count in a short buffer", 3, {9, 9, 9}, 3, {9, 9, 9}},
        {"unknown code", 4, five, -1, five},
        {"negative code", -1, five, -1, five},
        {"zero code", 0, {}, -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buffer = c.in;
        buffer.push_back(0xEE);  // one byte past bufferSize, which must stay as it is
        CallOutcome outcome = binding.AgentRequest(c.code, static_cast<int32_t>(c.in.size()), buffer.data());
        ASSERT_EQ(outcome.status, RPC_S_OK);
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(buffer.back(), 0xEE);
        buffer.pop_back();
        EXPECT_TRUE(buffer == c.out);
    }
}

TEST_P(ServiceOnSyntax, BothEndpointsServeByDefault) {
    RunningService service(SyntaxOption());
    ASSERT_TRUE(service.WaitReady());
    for (const char* endpoint : {kCurrentEndpoint, kLegacyEndpoint}) {
        SCOPED_TRACE(endpoint);
        ServiceBinding binding(endpoint);
        CallOutcome outcome = binding.DeviceIdExist(u"DEV-001");
        EXPECT_EQ(outcome.status, RPC_S_OK);
        EXPECT_EQ(outcome.result, 1);
    }
}

enum class Call { DeviceStatus, DeviceId, Request };

// One call with known answers: device 1 (status 100), identifier DEV-001, an echo of four bytes.
CallOutcome MakeCall(ServiceBinding& binding, Call call) {
    switch (call) {
    case Call::DeviceStatus: {
        int32_t status = 0;
        return binding.GetNBDeviceStatus(1, &status);
    }
    case Call::DeviceId: return binding.DeviceIdExist(u"DEV-001");
    case Call::Request: {
        uint8_t buffer[4] = {1, 2, 3, 4};
        return binding.AgentRequest(1, 4, buffer);
    }
    }
    return {};
}

TEST_P(ServiceOnSyntax, FaultModesReachTheClient) {
    struct {
        const char* name;
        std::vector<std::string> options;
        Call call;
        RPC_STATUS status;
        int32_t result;  // when the call completes
    } cases[] = {
        {"refused interface", {"--fault", "refuse-interface"}, Call::DeviceStatus, RPC_S_UNKNOWN_IF, 0},
        {"refused interface, request", {"--fault", "refuse-interface"}, Call::Request, RPC_S_UNKNOWN_IF, 0},
        {"fault status", {"--fault", "fault-status=5"}, Call::DeviceId, 5, 0},
        {"fault status with the high bit",
         {"--fault", "fault-status=0xC0000017"},
         Call::Request,
         static_cast<RPC_STATUS>(0xC0000017u),
         0},
        {"fault status of one opnum", {"--fault=fault-status=1234,2"}, Call::Request, 1234, 0},
        {"fault status of another opnum", {"--fault=fault-status=1234,2"}, Call::DeviceStatus, RPC_S_OK, 1},
        {"later fault status replaces", {"-f", "fault-status=1", "-f", "fault-status=7,1"}, Call::DeviceId, 7, 0},
        {"wrong array count", {"--fault", "wrong-count"}, Call::Request, RPC_X_BAD_STUB_DATA, 0},
        {"wrong array count leaves other procedures", {"--fault", "wrong-count"}, Call::DeviceStatus, RPC_S_OK, 1},
        {"dropped connection", {"--fault", "drop"}, Call::DeviceId, RPC_S_CALL_FAILED, 0},
        {"dropped connection, request", {"--fault", "drop"}, Call::Request, RPC_S_CALL_FAILED, 0},
        {"slow", {"--fault", "slow=300"}, Call::Request, RPC_S_OK, 4},
        {"slow, then a fault", {"--fault", "slow=100", "--fault", "fault-status=9"}, Call::DeviceStatus, 9, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningService service(SyntaxOption(c.options));
        ASSERT_TRUE(service.WaitReady());
        ServiceBinding binding(kCurrentEndpoint);
        CallOutcome outcome = MakeCall(binding, c.call);
        EXPECT_EQ(outcome.status, c.status);
        if (c.status == RPC_S_OK) {
            EXPECT_EQ(outcome.result, c.result);
        }
        // The fault was the service's answer, not its end.
        CallOutcome again = MakeCall(binding, c.call);
        EXPECT_EQ(again.status, c.status);
        service.Process().Signal(SIGTERM);
        EXPECT_EQ(service.Process().Wait(), 0) << service.Process().ErrorOutput();
    }
}

TEST_P(ServiceOnSyntax, ParallelCallsAreAnsweredTogether) {
    RunningService service(SyntaxOption({"--fault", "slow=200"}));
    ASSERT_TRUE(service.WaitReady());
    ServiceBinding binding(kCurrentEndpoint);
    constexpr int kCallers = 8;
    std::vector<CallOutcome> outcomes(kCallers);
    std::vector<std::vector<uint8_t>> buffers(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        buffers[i].assign(static_cast<size_t>(16 + i), static_cast<uint8_t>(i));
        callers.emplace_back([&, i] {
            outcomes[i] = binding.AgentRequest(2, static_cast<int32_t>(buffers[i].size()), buffers[i].data());
        });
    }
    for (std::thread& caller : callers) caller.join();
    for (int i = 0; i < kCallers; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(outcomes[i].status, RPC_S_OK);
        EXPECT_EQ(outcomes[i].result, 16 + i);
        EXPECT_EQ(buffers[i], std::vector<uint8_t>(static_cast<size_t>(16 + i), static_cast<uint8_t>(i ^ 0x5A)));
    }
}

TEST(ServiceEndpointTest, OneEndpointLeavesTheOtherUnreachable) {
    struct {
        const char* which;
        const char* served;
        const char* unreachable;
    } cases[] = {
        {"current", kCurrentEndpoint, kLegacyEndpoint},
        {"legacy", kLegacyEndpoint, kCurrentEndpoint},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.which);
        RunningService service({"--endpoint", c.which});
        ASSERT_TRUE(service.WaitReady());
        struct stat info;
        EXPECT_EQ(stat(service.SocketPath(c.served).c_str(), &info), 0);
        EXPECT_NE(stat(service.SocketPath(c.unreachable).c_str(), &info), 0);
        ServiceBinding served(c.served);
        EXPECT_EQ(MakeCall(served, Call::DeviceId).status, RPC_S_OK);
        ServiceBinding unreachable(c.unreachable);
        EXPECT_EQ(MakeCall(unreachable, Call::DeviceId).status, RPC_S_SERVER_UNAVAILABLE);
    }
}

// A UUID as it goes on the wire: the first three fields little-endian, the last eight bytes as they are.
std::string WireUuid(uint32_t data1, uint16_t data2, uint16_t data3, const std::string& data4) {
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(data1 >> (8 * i));
    for (int i = 0; i < 2; ++i) bytes += static_cast<char>(data2 >> (8 * i));
    for (int i = 0; i < 2; ++i) bytes += static_cast<char>(data3 >> (8 * i));
    return bytes + data4;
}

std::string Little16(uint16_t value) { return std::string{static_cast<char>(value), static_cast<char>(value >> 8)}; }

bool ReadFully(int fd, char* data, size_t size) {
    while (size > 0) {
        ssize_t count = recv(fd, data, size, 0);
        if (count <= 0) return false;
        data += count;
        size -= static_cast<size_t>(count);
    }
    return true;
}

enum class BindAnswer { Accepted, Rejected, NoAnswer };

// A bind of the agent interface offering one transfer syntax only, written by hand, and how the service answers:
// a bind_ack whose one result is acceptance, or a rejection (a bind_nak, or a bind_ack with a refused result).
BindAnswer BindWithOneSyntax(const std::string& socketPath, const std::string& syntax, uint16_t syntaxMajor) {
    const std::string interfaceId =
        WireUuid(0xecb990b6, 0x9e54, 0x4345, std::string("\x92\xd2\x2d\x02\x4d\xda\x66\x6c", 8));
    std::string body = Little16(4280) + Little16(4280) + std::string(4, '\0');  // fragment sizes, association group
    body += std::string("\x01\x00\x00\x00", 4);                                 // one context element
    body += Little16(0) + std::string("\x01\x00", 2);                           // context 0, one transfer syntax
    body += interfaceId + Little16(1) + Little16(0);
    body += syntax + Little16(syntaxMajor) + Little16(0);
    std::string pdu = std::string("\x05\x00\x0b\x03\x10\x00\x00\x00", 8) + Little16(16 + body.size()) + Little16(0) +
                      std::string("\x01\x00\x00\x00", 4) + body;

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return BindAnswer::NoAnswer;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, socketPath.c_str(), std::min(socketPath.size() + 1, sizeof address.sun_path - 1));
    BindAnswer answer = BindAnswer::NoAnswer;
    char header[16];
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, pdu.data(), pdu.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(pdu.size()) &&
        ReadFully(fd, header, sizeof header)) {
        size_t length = static_cast<uint8_t>(header[8]) | static_cast<size_t>(static_cast<uint8_t>(header[9])) << 8;
        std::string rest(length > 16 ? length - 16 : 0, '\0');
        if (ReadFully(fd, &rest[0], rest.size())) {
            std::string reply = std::string(header, 16) + rest;
            if (header[2] == 13) {
                answer = BindAnswer::Rejected;
            } else if (header[2] == 12 && reply.size() >= 26) {
                size_t addressLength = static_cast<uint8_t>(reply[24]) | static_cast<uint8_t>(reply[25]) << 8;
                size_t results = (26 + addressLength + 3) & ~size_t{3};
                if (reply.size() >= results + 6 && reply[results] == 1) {
                    bool accepted = reply[results + 4] == 0 && reply[results + 5] == 0;
                    answer = accepted ? BindAnswer::Accepted : BindAnswer::Rejected;
                }
            }
        }
    }
    close(fd);
    return answer;
}

TEST(ServiceSyntaxTest, OnlyTheChosenTransferSyntaxIsAccepted) {
    const std::string ndr20 = WireUuid(0x8a885d04, 0x1ceb, 0x11c9, std::string("\x9f\xe8\x08\x00\x2b\x10\x48\x60", 8));
    const std::string ndr64 = WireUuid(0x71710533, 0xbeba, 0x4937, std::string("\x83\x19\xb5\xdb\xef\x9c\xcc\x36", 8));
    struct {
        const char* option;
        bool ndr20Accepted;
        bool ndr64Accepted;
    } cases[] = {
        {"both", true, true},
        {"ndr20", true, false},
        {"ndr64", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        RunningService service({"--syntax", c.option});
        ASSERT_TRUE(service.WaitReady());
        std::string path = service.SocketPath(kCurrentEndpoint);
        EXPECT_EQ(BindWithOneSyntax(path, ndr20, 2), c.ndr20Accepted ? BindAnswer::Accepted : BindAnswer::Rejected);
        EXPECT_EQ(BindWithOneSyntax(path, ndr64, 1), c.ndr64Accepted ? BindAnswer::Accepted : BindAnswer::Rejected);
    }
}

}  // namespace
