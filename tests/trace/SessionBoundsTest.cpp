// What one user can make every traced process pay: sessions that never read cost a provider at most its bound
// of rings and sockets, a user runs only so many sessions, and a crowd of idle connections to a session leaves
// it able to serve a provider that arrives meanwhile.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "TraceProviders.h"
#include "etw/wire/wire.h"

namespace {

const GUID kModuleProvider = pal::ProviderGuidFromName("KELMPylox");

// A session as any member of the tracing group can make one by hand, bypassing every check of the session's own
// code: a control file that enables the provider at every level and a socket that listens, never accepting.
int MakeIdleSession(const std::string& directory, const std::string& name, const GUID& provider) {
    sockaddr_un address;
    socklen_t length;
    if (!pal::etw::SocketAddress(pal::etw::SessionFile(directory, name, pal::etw::kSocketSuffix), &address,
                                 &length)) {
        return -1;
    }
    int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listener < 0) return -1;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 16) != 0) {
        close(listener);
        return -1;
    }
    pal::etw::SessionControl control;
    control.instance = name + ".1";
    control.generation = 1;
    pal::etw::SessionProvider enabled;
    enabled.provider = provider;
    control.providers.push_back(enabled);
    std::string error;
    if (!pal::etw::WriteControlFile(directory, name, control, &error)) {
        close(listener);
        return -1;
    }
    return listener;
}

struct ProcessCosts {
    size_t rings = 0;    // mappings of session rings
    size_t sockets = 0;  // open socket descriptors
    size_t sharedKiB = 0;
};

ProcessCosts CostsOf(pid_t pid) {
    ProcessCosts costs;
    const std::string root = "/proc/" + std::to_string(pid);
    std::ifstream maps(root + "/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find("agent-trace-ring") != std::string::npos) ++costs.rings;
    }
    std::ifstream status(root + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("RssShmem:", 0) == 0) costs.sharedKiB = std::stoul(line.substr(9));
    }
    if (DIR* fds = opendir((root + "/fd").c_str())) {
        while (dirent* entry = readdir(fds)) {
            char target[64] = {};
            std::string path = root + "/fd/" + entry->d_name;
            if (readlink(path.c_str(), target, sizeof target - 1) > 0 && strncmp(target, "socket:", 7) == 0) {
                ++costs.sockets;
            }
        }
        closedir(fds);
    }
    return costs;
}

class SessionBounds : public ::testing::Test {
protected:
    ScopedSessionsDirectory directory_;
    ScratchDirectory scratch_{"session-bounds"};
};

TEST_F(SessionBounds, AHundredIdleSessionsOfOneUserCostAHostNoMoreThanTheBound) {
    std::vector<int> listeners;
    for (int i = 0; i < 100; ++i) {
        int listener = MakeIdleSession(directory_.Path(), "idle-" + std::to_string(i), kModuleProvider);
        ASSERT_GE(listener, 0) << i;
        listeners.push_back(listener);
    }

    // The session's own code refuses what the bounds do not allow, and says why.
    ChildProcess refused({AGENT_TRACE_PATH, "--provider", "KELMPylox", "--count", "1"});
    EXPECT_EQ(refused.Wait(), 1);
    EXPECT_NE(refused.ErrorOutput().find("cannot enable provider KELMPylox: 8 trace sessions already enable provider {" +
                                         pal::FormatGuid(kModuleProvider) +
                                         "}, the most one provider serves at a time"),
              std::string::npos)
        << refused.ErrorOutput();
    {
        std::vector<std::unique_ptr<pal::TraceSession>> running;
        for (size_t i = 0; i < pal::etw::kMaxSessionsPerUser; ++i) {
            running.push_back(StartSession("running-" + std::to_string(i)));
            ASSERT_NE(running.back(), nullptr);
        }
        ChildProcess overUserBound({AGENT_TRACE_PATH, "--provider", "Test-Other", "--session", "one-more"});
        EXPECT_EQ(overUserBound.Wait(), 1);
        EXPECT_NE(overUserBound.ErrorOutput().find("cannot start session 'one-more': this user already runs 4 trace "
                                                   "sessions in " + directory_.Path() +
                                                   ", the most one user may run at a time"),
                  std::string::npos)
            << overUserBound.ErrorOutput();
    }

    ChildProcess sign({AGENT_SIGN_PATH, "index", "--key", TEST_KEY0, "--body",
                       scratch_.WriteFile("body", "device-index v1\n"), "--out", scratch_ / "signed.idx"});
    ASSERT_EQ(sign.Wait(), 0) << sign.ErrorOutput();
    // A host that writes some 2 MB of events to every session it serves, verifies an index file, then waits.
    std::vector<std::string> command = {AGENT_HOST_PATH};
    const std::string text(1000, 'x');
    for (int i = 0; i < 1000; ++i) {
        command.push_back("trace");
        command.push_back(text);
    }
    for (const std::string& word : {std::string("verify-index"), scratch_ / "signed.idx", std::string("wait")}) {
        command.push_back(word);
    }
    ChildProcess host(command);
    ASSERT_TRUE(host.WaitForOutput("KELMIndexFileVerification(" + (scratch_ / "signed.idx") + ") -> 1", 60000))
        << host.Output() << host.ErrorOutput();
    ProcessCosts costs = CostsOf(host.Pid());
    EXPECT_LE(costs.rings, pal::etw::kMaxSessionsPerProvider);
    EXPECT_LE(costs.sockets, pal::etw::kMaxSessionsPerProvider);
    EXPECT_LE(costs.sharedKiB,
              pal::etw::kMaxSessionsPerProvider * pal::etw::RingMemoryBytes(pal::kDefaultTraceBufferBytes) / 1024);
    host.WriteLine("");
    EXPECT_EQ(host.Wait(), 0) << host.ErrorOutput();
    for (int listener : listeners) close(listener);
}

// A crowd of connections that never say anything, more than the session's descriptor limit allows at first.
TEST_F(SessionBounds, AProviderArrivingDuringACrowdOfIdleConnectionsIsServed) {
    constexpr int kCrowd = 2000;
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < kCrowd + 256) {
        limit.rlim_cur = limit.rlim_max;
        if (limit.rlim_max < kCrowd + 256) limit.rlim_cur = limit.rlim_max = kCrowd + 256;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) GTEST_SKIP() << "this process may not hold a crowd of sockets";
    }
    const std::string hard = limit.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_max);
    const GUID guid = pal::ProviderGuidFromName("Test-Crowd");
    struct Case {
        const char* what;
        std::string limits;  // the session's, as prlimit takes them
    };
    const Case kCases[] = {{"soft limit 1024", "1024:" + hard}, {"soft and hard limit 1024", "1024:1024"}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        ChildProcess tool({"/usr/bin/prlimit", "--nofile=" + c.limits, AGENT_TRACE_PATH, "--provider", "Test-Crowd",
                           "--count", "1", "--timeout", "20", "--session", "crowded"});
        ASSERT_TRUE(tool.WaitForError("listening")) << tool.ErrorOutput();
        sockaddr_un address;
        socklen_t length;
        ASSERT_TRUE(pal::etw::SocketAddress(directory_.Path() + "/crowded.sock", &address, &length));
        // Each waits a little for room in the queue, as a crowd keeps coming.
        const timeval kQueueWait = {0, 200 * 1000};
        std::vector<int> crowd;
        for (int i = 0; i < kCrowd; ++i) {
            int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kQueueWait, sizeof kQueueWait);
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
                crowd.push_back(fd);
            } else {
                close(fd);
            }
        }
        EXPECT_GT(crowd.size(), 1024u) << "the crowd should outnumber the session's first descriptor limit";
        {
            TestProvider provider(guid, nullptr);
            ASSERT_EQ(provider.Status(), static_cast<ULONG>(ERROR_SUCCESS));
            EXPECT_EQ(WriteEvent(provider.Handle(), TRACE_LEVEL_INFORMATION, 7, {}), static_cast<ULONG>(ERROR_SUCCESS));
            EXPECT_EQ(tool.Wait(30000), 0) << tool.ErrorOutput();
        }
        EXPECT_NE(tool.Output().find(" id=7 level=4 pid=" + std::to_string(getpid())), std::string::npos)
            << tool.Output() << tool.ErrorOutput();
        for (int fd : crowd) close(fd);
    }
}

}  // namespace
