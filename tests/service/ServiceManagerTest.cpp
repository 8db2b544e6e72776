// agent-service under a service manager: the readiness notice, SIGHUP reloading the registry, the log's prefixes.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ServiceTestSupport.h"

namespace {

int32_t StatusOf(int32_t deviceCode) {
    ServiceBinding binding(kCurrentEndpoint);
    int32_t status = -100;
    CallOutcome outcome = binding.GetNBDeviceStatus(deviceCode, &status);
    EXPECT_EQ(outcome.status, 0);
    return outcome.result == 1 ? status : -100;
}

// The socket a service manager listens on for notices (NOTIFY_SOCKET), set for the services started meanwhile.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        setenv("NOTIFY_SOCKET", path.c_str(), 1);
    }
    ~NotifySocket() {
        unsetenv("NOTIFY_SOCKET");
        close(fd_);
        unlink(path_.c_str());
    }
    // The next notice, or "" when none comes within `timeoutMs`.
    std::string Next(int timeoutMs = 10000) {
        pollfd ready = {fd_, POLLIN, 0};
        if (poll(&ready, 1, timeoutMs) != 1) return "";
        char text[4096];
        ssize_t got = recv(fd_, text, sizeof text, 0);
        return got > 0 ? std::string(text, static_cast<size_t>(got)) : "";
    }

private:
    std::string path_;
    int fd_ = -1;
};

TEST(ServiceManager, HangupReloadsTheRegistryAndABadOneKeepsTheOld) {
    RunningService service({}, "device 17 4\n");
    ASSERT_TRUE(service.WaitReady());
    EXPECT_EQ(StatusOf(17), 4);

    service.Directory().WriteFile("devices", "device 17 5\nid reloaded\n");
    service.Process().Signal(SIGHUP);
    ASSERT_TRUE(service.Process().WaitForError("reloaded: registry")) << service.Process().ErrorOutput();
    EXPECT_NE(service.Process().ErrorOutput().find("(1 devices, 1 identifiers)"), std::string::npos);
    EXPECT_EQ(StatusOf(17), 5);

    service.Directory().WriteFile("devices", "device 17 6\ndevice 17 7\n");
    service.Process().Signal(SIGHUP);
    ASSERT_TRUE(service.Process().WaitForError("reload refused")) << service.Process().ErrorOutput();
    EXPECT_NE(service.Process().ErrorOutput().find("devices:2: device code 17 already given on line 1"),
              std::string::npos)
        << service.Process().ErrorOutput();
    EXPECT_EQ(StatusOf(17), 5) << "the registry in use stays";

    service.Process().Signal(SIGTERM);
    EXPECT_EQ(service.Process().Wait(), 0);
}

// A FIFO without a writer held the reload in its open, and the service then ignored SIGTERM; a device would feed
// it without end. Neither is a registry: the reload is refused, and the service still stops.
TEST(ServiceManager, AReloadFromAFifoOrADeviceIsRefusedAndTheServiceStillStops) {
    struct Case {
        const char* name;
        std::function<int(const std::string& path)> make;
    } cases[] = {
        {"fifo", [](const std::string& path) { return mkfifo(path.c_str(), 0600); }},
        {"device", [](const std::string& path) { return symlink("/dev/zero", path.c_str()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunningService service({}, "device 17 4\n");
        ASSERT_TRUE(service.WaitReady());
        const std::string path = service.Directory() / "devices";
        ASSERT_EQ(unlink(path.c_str()), 0);
        ASSERT_EQ(c.make(path), 0);
        service.Process().Signal(SIGHUP);
        ASSERT_TRUE(service.Process().WaitForError("reload refused")) << service.Process().ErrorOutput();
        EXPECT_NE(service.Process().ErrorOutput().find(path + ": not a regular file"), std::string::npos)
            << service.Process().ErrorOutput();
        EXPECT_EQ(StatusOf(17), 4) << "the registry in use stays";
        service.Process().Signal(SIGTERM);
        EXPECT_EQ(service.Process().Wait(), 0);
    }
}

TEST(ServiceManager, TellsTheManagerWhenReadyReloadingAndStopping) {
    ScratchDirectory notices("agent-notify-test");
    NotifySocket manager(notices / "notify");
    RunningService service({});
    std::string ready = manager.Next();
    EXPECT_NE(ready.find("READY=1"), std::string::npos) << ready;
    EXPECT_NE(ready.find("STATUS=listening on KelmVandrelRpcEndpointV3, KelmVandrelRpcEndpoint"), std::string::npos)
        << ready;
    // Both endpoints take calls by the time it says it is ready.
    for (const char* endpoint : {kCurrentEndpoint, kLegacyEndpoint}) {
        ServiceBinding binding(endpoint);
        int32_t status = 0;
        EXPECT_EQ(binding.GetNBDeviceStatus(1, &status).status, 0) << endpoint;
    }
    ASSERT_TRUE(service.WaitReady());

    service.Process().Signal(SIGHUP);
    EXPECT_NE(manager.Next().find("RELOADING=1"), std::string::npos);
    EXPECT_NE(manager.Next().find("READY=1"), std::string::npos);
    service.Process().Signal(SIGTERM);
    EXPECT_NE(manager.Next().find("STOPPING=1"), std::string::npos);
    EXPECT_EQ(service.Process().Wait(), 0);
}

// Each line carries its time, or under the journal its priority, which the journal takes off and records.
TEST(ServiceManager, LogLinesCarryATimeOrTheJournalPriority) {
    ServiceDirectory directory;
    std::string registry = directory.WriteFile("devices", "device 1 1\n");
    ScopedSetting rpcDirectory("PAL_NCALRPC_DIR", directory.RpcDirectory());
    struct Case {
        const char* shell;  // runs "$0" (the service) with the registry "$1"
        std::vector<const char*> lines;
    };
    const Case cases[] = {
        {"exec \"$0\" --registry \"$1\" --socket-mode 0606",
         {"Z agent-service: starting: ", "Z agent-service: warning:"}},
        {"JOURNAL_STREAM=$(stat -L -c %d:%i /dev/stderr) exec \"$0\" --registry \"$1\" --socket-mode 0606",
         {"\n<6>agent-service: starting: ", "\n<4>agent-service: warning: socket mode 0606"}},
        {"JOURNAL_STREAM=$(stat -L -c %d:%i /dev/stderr) exec \"$0\" --registry \"$1.missing\"",
         {"\n<3>agent-service: registry: "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shell);
        ChildProcess service({"/bin/sh", "-c", c.shell, AGENT_SERVICE_PATH, registry});
        service.WaitForError("listening on", 5000);
        service.Signal(SIGTERM);
        service.Wait();
        const std::string log = "\n" + service.ErrorOutput();
        for (const char* line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << log;
    }
    // Without the journal a line starts with the time: 2026-01-31T12:34:56.123456Z.
    ChildProcess plain({AGENT_SERVICE_PATH, "--registry", registry});
    ASSERT_TRUE(plain.WaitForError("listening on")) << plain.ErrorOutput();
    const std::string& log = plain.ErrorOutput();
    ASSERT_GE(log.size(), 28u);
    EXPECT_EQ(log[4], '-');
    EXPECT_EQ(log[10], 'T');
    EXPECT_EQ(log.substr(26, 2), "Z ") << log;
}

}  // namespace
