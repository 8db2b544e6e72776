// The service as a process: options, start-up errors, socket permissions, signals, callers that go away in the
// middle of a call and requests larger than it accepts.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ServiceTestSupport.h"

namespace {

bool ServesCalls(const std::string& endpoint = kCurrentEndpoint) {
    ServiceBinding binding(endpoint);
    int32_t status = 0;
    CallOutcome outcome = binding.GetNBDeviceStatus(1, &status);
    return outcome.status == RPC_S_OK && outcome.result == 1 && status == 100;
}

TEST(ServiceProcessTest, HelpDescribesTheServiceAndExitsZero) {
    ChildProcess service({AGENT_SERVICE_PATH, "--help"});
    EXPECT_EQ(service.Wait(), 0);
    for (const char* text :
         {"Usage: agent-service [OPTIONS]", "--registry FILE", "--endpoint", "--syntax", "--max-request", "--socket-mode",
          "--socket-group", "refuse-interface", "fault-status=CODE[,OPNUM]", "wrong-count", "slow=MILLISECONDS", "drop",
          "--verbose", "RpcGetNBDeviceStatus", "RpcDeviceIdExist", "RpcAgentRequest", "PAL_NCALRPC_DIR"}) {
        EXPECT_NE(service.Output().find(text), std::string::npos) << text;
    }
}

TEST(ServiceProcessTest, BadOptionsAreRefusedWithExitStatusTwo) {
    struct {
        std::vector<std::string> options;
        std::string message;
    } cases[] = {
        {{}, "--registry is required"},
        {{"--registry"}, "--registry: 1 required FILE missing"},
        {{"--registry", "R", "--bogus"}, "unknown option '--bogus'"},
        {{"--registry", "R", "--endpoint", "sideways"}, "--endpoint: sideways not in {current,legacy,both}"},
        {{"--registry", "R", "--endpoint"}, "--endpoint: 1 required WHICH missing"},
        {{"--registry", "R", "--syntax", "ndr99"}, "--syntax: ndr99 not in {ndr20,ndr64,both}"},
        {{"--registry", "R", "--max-request", "0"}, "--max-request: needs a size of 1 to 1073741824 bytes"},
        {{"--registry", "R", "--max-request", "12abc"}, "--max-request: needs a size"},
        {{"--registry", "R", "--max-request", "1073741825"}, "--max-request: needs a size"},
        {{"--registry", "R", "--socket-mode", "0800"}, "--socket-mode: needs an octal mode of 0 to 0777"},
        {{"--registry", "R", "--socket-mode", "4777"}, "--socket-mode: needs an octal mode"},
        {{"--registry", "R", "--socket-group", "no-such-group-for-agent-tests"}, "--socket-group: needs a known group"},
        {{"--registry", "R", "--fault", "explode"}, "unknown fault mode 'explode'"},
        {{"--registry", "R", "--fault", "drop=1"}, "unknown fault mode 'drop=1'"},
        {{"--registry", "R", "--fault"}, "--fault: 1 required MODE missing"},
        {{"--registry", "R", "extra"}, "unexpected argument 'extra'"},
        {{"--registry", "R", "--fault", "slow=0"}, "slow needs a delay of 1 to 600000 milliseconds"},
        {{"--registry", "R", "--fault", "slow=fast"}, "slow needs a delay"},
        {{"--registry", "R", "--fault", "fault-status=0"}, "fault-status needs a non-zero 32-bit status"},
        {{"--registry", "R", "--fault", "fault-status=0x100000000"}, "fault-status needs a non-zero 32-bit status"},
        {{"--registry", "R", "--fault", "fault-status=5,3"}, "fault-status takes an opnum of 0, 1 or 2"},
        {{"--registry", "R", "--fault", "fault-status=5,"}, "fault-status takes an opnum of 0, 1 or 2"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = {AGENT_SERVICE_PATH};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        SCOPED_TRACE(testing::PrintToString(c.options));
        ChildProcess service(arguments);
        EXPECT_EQ(service.Wait(), 2);
        EXPECT_NE(service.ErrorOutput().find(c.message), std::string::npos) << service.ErrorOutput();
    }
}

TEST(ServiceProcessTest, RegistryErrorsStopTheStartWithExitStatusOne) {
    struct {
        std::string registry;  // empty: no file at all; "/dev/zero": a link to that device
        std::string message;   // after the registry's path
    } cases[] = {
        {"", ": No such file or directory"},
        {"device 1 1\nid DEV-001\ndevice 2\n", ":3: expected 'device CODE STATUS'"},
        {"id DEV-001\nid DEV-001\n", ":2: identifier 'DEV-001' already given on line 1"},
        {"/dev/zero", ": not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        ServiceDirectory directory;
        setenv("PAL_NCALRPC_DIR", directory.RpcDirectory().c_str(), 1);
        std::string path = directory.Path() + "/devices";
        if (c.registry == "/dev/zero") {
            ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
        } else if (!c.registry.empty()) {
            directory.WriteFile("devices", c.registry);
        }
        ChildProcess service({AGENT_SERVICE_PATH, "--registry", path});
        EXPECT_EQ(service.Wait(), 1);
        EXPECT_NE(service.ErrorOutput().find("registry: " + path + c.message), std::string::npos)
            << service.ErrorOutput();
        EXPECT_TRUE(DirectoryEntries(directory.RpcDirectory()).empty());
    }
}

// The log names the socket folder, so that a mistyped one shows; a folder that another user could write in is
// refused, since they could put a socket of their own under an endpoint's name.
TEST(ServiceProcessTest, TheSocketFolderIsNamedAndMustBeClosedToOthers) {
    struct {
        const char* folder;  // under the test's directory
        mode_t mode;         // 0: the service makes it
        int status;          // 0: it serves, and is stopped
        std::string message;
    } cases[] = {
        {"made-by-the-service", 0, 0, " in "},
        {"private", 0700, 0, " in "},
        {"readable", 0755, 0, " in "},
        {"group-writable", 0770, 1, " is not a folder of this user (or root) that only its owner may write in"},
        {"shared", 01777, 1, " is not a folder of this user (or root) that only its owner may write in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        ServiceDirectory directory;
        std::string folder = directory / c.folder;
        if (c.mode != 0) {
            ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
            ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
        }
        setenv("PAL_NCALRPC_DIR", folder.c_str(), 1);
        ChildProcess service({AGENT_SERVICE_PATH, "--registry", directory.WriteFile("devices", "device 1 100\n")});
        if (c.status == 0) {
            ASSERT_TRUE(service.WaitForError("listening on")) << service.ErrorOutput();
            service.Signal(SIGTERM);
        }
        EXPECT_EQ(service.Wait(), c.status) << service.ErrorOutput();
        EXPECT_NE(service.ErrorOutput().find(c.status == 0 ? "(ndr20, ndr64) in " + folder + ", pid "
                                                           : folder + c.message),
                  std::string::npos)
            << service.ErrorOutput();
    }
}

// A group other than this process's own that it may give its files: a supplementary group, or any group for root.
bool OtherUsableGroup(gid_t* found) {
    std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr) + 1));
    int count = getgroups(static_cast<int>(groups.size()), groups.data());
    for (int i = 0; i < count; ++i) {
        if (groups[i] != getegid()) {
            *found = groups[i];
            return true;
        }
    }
    if (geteuid() != 0) return false;
    for (gid_t candidate = 1; candidate < 1000; ++candidate) {
        if (candidate != getegid() && getgrgid(candidate) != nullptr) {
            *found = candidate;
            return true;
        }
    }
    return false;
}

TEST(ServiceProcessTest, SocketPermissionsFollowTheOptions) {
    gid_t other;
    if (!OtherUsableGroup(&other)) GTEST_SKIP() << "no group other than this process's own to give the sockets";
    group* entry = getgrgid(other);
    ASSERT_NE(entry, nullptr);
    const std::string otherName = entry->gr_name;
    const gid_t own = getegid();
    struct {
        std::vector<std::string> options;
        mode_t mode;
        gid_t group;
    } cases[] = {
        {{}, 0600, own},
        {{"--socket-mode", "0620"}, 0620, own},
        {{"--socket-mode", "660"}, 0660, own},
        {{"--socket-group", otherName}, 0660, other},
        {{"--socket-group", std::to_string(other), "--socket-mode", "0640"}, 0640, other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        RunningService service(c.options);
        ASSERT_TRUE(service.WaitReady());
        for (const char* endpoint : {kCurrentEndpoint, kLegacyEndpoint}) {
            struct stat info;
            ASSERT_EQ(stat(service.SocketPath(endpoint).c_str(), &info), 0) << endpoint;
            EXPECT_TRUE(S_ISSOCK(info.st_mode));
            EXPECT_EQ(info.st_mode & 07777, c.mode) << endpoint;
            EXPECT_EQ(info.st_gid, c.group) << endpoint;
        }
        EXPECT_TRUE(ServesCalls());
    }
}

TEST(ServiceProcessTest, StopSignalsEndItCleanly) {
    for (int signalNumber : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signalNumber);
        RunningService service({"--verbose"});
        ASSERT_TRUE(service.WaitReady());
        EXPECT_EQ(DirectoryEntries(service.Directory().RpcDirectory()).size(), 2u);
        EXPECT_TRUE(ServesCalls(kLegacyEndpoint));
        service.Process().Signal(signalNumber);
        EXPECT_EQ(service.Process().Wait(), 0);
        EXPECT_NE(service.Process().ErrorOutput().find("agent-service: stopped\n"), std::string::npos);
        EXPECT_TRUE(DirectoryEntries(service.Directory().RpcDirectory()).empty());
    }
}

TEST(ServiceProcessTest, StopsWithoutWaitingOutASlowCall) {
    RunningService service({"--verbose", "--fault", "slow=600000"});
    ASSERT_TRUE(service.WaitReady());
    ChildProcess client({SERVICE_TEST_CLIENT_PATH, kCurrentEndpoint, "1", "16"});
    ASSERT_TRUE(service.Process().WaitForError("call 1 from pid")) << service.Process().ErrorOutput();
    service.Process().Signal(SIGTERM);
    EXPECT_EQ(service.Process().Wait(), 0) << service.Process().ErrorOutput();
    EXPECT_TRUE(DirectoryEntries(service.Directory().RpcDirectory()).empty());
    EXPECT_EQ(client.Wait(), 1);
    EXPECT_EQ(client.Output(), "status 1726 result 0\n");
}

TEST(ServiceProcessTest, ACallerKilledInTheMiddleOfACallLeavesItServing) {
    RunningService service({"--verbose", "--fault", "slow=500"});
    ASSERT_TRUE(service.WaitReady());
    {
        ChildProcess client({SERVICE_TEST_CLIENT_PATH, kCurrentEndpoint, "2", "100000"});
        ASSERT_TRUE(service.Process().WaitForError("call 1 from pid")) << service.Process().ErrorOutput();
        client.Signal(SIGKILL);
        EXPECT_EQ(client.Wait(), 128 + SIGKILL);
    }
    // The answer to the dead caller goes nowhere; the next caller is served.
    EXPECT_TRUE(ServesCalls());
    EXPECT_TRUE(ServesCalls(kLegacyEndpoint));
    service.Process().Signal(SIGTERM);
    EXPECT_EQ(service.Process().Wait(), 0) << service.Process().ErrorOutput();
}

TEST(ServiceProcessTest, PeersThatHangUpEarlyLeaveItServing) {
    // The start of a bind PDU: version 5.0, type 11, flags first and last fragment, little-endian, then a
    // fragment length of 72 that never arrives in full.
    const std::string bindHeader("\x05\x00\x0b\x03\x10\x00\x00\x00\x48\x00\x00\x00\x01\x00\x00\x00", 16);
    struct {
        const char* name;
        std::string bytes;
    } peers[] = {
        {"connects and hangs up", ""},
        {"half a header", bindHeader.substr(0, 7)},
        {"a header without its body", bindHeader},
        {"not a PDU at all", std::string(64, '\xAB')},
    };
    RunningService service({});
    ASSERT_TRUE(service.WaitReady());
    for (const auto& peer : peers) {
        SCOPED_TRACE(peer.name);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = service.SocketPath(kCurrentEndpoint);
        ASSERT_LT(path.size(), sizeof address.sun_path);
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        if (!peer.bytes.empty()) {
            EXPECT_EQ(send(fd, peer.bytes.data(), peer.bytes.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(peer.bytes.size()));
        }
        close(fd);
        EXPECT_TRUE(ServesCalls());
    }
    service.Process().Signal(SIGTERM);
    EXPECT_EQ(service.Process().Wait(), 0) << service.Process().ErrorOutput();
}

TEST(ServiceProcessTest, OversizedRequestIsRefusedWithoutTakingItsSize) {
    constexpr int32_t kRequestBytes = 64 << 20;
    constexpr long kMarginKiB = 16 << 10;
    RunningService service({"--max-request", "65536"});
    ASSERT_TRUE(service.WaitReady());
    ASSERT_TRUE(ServesCalls());
    long before = ProcessMemoryKiB(service.Pid(), "VmRSS");
    ASSERT_GT(before, 0);

    ServiceBinding binding(kCurrentEndpoint);
    std::vector<uint8_t> buffer(static_cast<size_t>(kRequestBytes), 0x11);
    CallOutcome outcome = binding.AgentRequest(1, kRequestBytes, buffer.data());
    EXPECT_EQ(outcome.status, RPC_S_OUT_OF_MEMORY);

    // The peak, so that a block taken and given back again would show too.
    long peak = ProcessMemoryKiB(service.Pid(), "VmHWM");
    EXPECT_LT(peak - before, kMarginKiB) << "before " << before << " KiB, peak " << peak << " KiB";
    EXPECT_TRUE(ServesCalls());
    uint8_t small[4096] = {};
    EXPECT_EQ(binding.AgentRequest(1, sizeof small, small).status, RPC_S_OK);
    service.Process().Signal(SIGTERM);
    EXPECT_EQ(service.Process().Wait(), 0) << service.Process().ErrorOutput();
}

TEST(ServiceProcessTest, ASecondServiceLeavesTheFirstOnesEndpoints) {
    RunningService first({});
    ASSERT_TRUE(first.WaitReady());
    ChildProcess second({AGENT_SERVICE_PATH, "--registry", first.Directory().Path() + "/devices"});
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_NE(second.ErrorOutput().find("cannot listen"), std::string::npos) << second.ErrorOutput();
    EXPECT_TRUE(ServesCalls());
    EXPECT_TRUE(ServesCalls(kLegacyEndpoint));
}

}  // namespace
