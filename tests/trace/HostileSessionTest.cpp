// A stand-in trace session that does what a session's owner may do to the files and memory it shares with
// providers: stop reading, truncate and rewrite them, put a FIFO where its control file belongs. The provider,
// a real process, must neither crash nor stall.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "TraceProviders.h"
#include "etw/wire/wire.h"
#include "pal_testing.h"

namespace {

using namespace pal::etw;

const GUID kGuid = pal::ProviderGuidFromName("Test-Hostile-Session");

// Listens and enables kGuid the way a real session does, asking for a ring of `ringCapacity`, and from then on
// does as it likes.
class StandInSession {
public:
    StandInSession(const std::string& directory, const std::string& name,
                   uint64_t ringCapacity = pal::kDefaultTraceBufferBytes)
        : directory_(directory), name_(name) {
        sockaddr_un address;
        socklen_t length;
        EXPECT_TRUE(SocketAddress(SessionFile(directory, name, kSocketSuffix), &address, &length));
        listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        EXPECT_EQ(bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(listen(listenFd_, 8), 0);
        SessionControl control;
        control.instance = "stand-in";
        control.generation = 1;
        control.ringCapacity = ringCapacity;
        control.providers.push_back(SessionProvider{kGuid, TRACE_LEVEL_INFORMATION, 0, 0, 0});
        std::string error;
        EXPECT_TRUE(WriteControlFile(directory, name, control, &error)) << error;
    }
    ~StandInSession() {
        if (connection_ >= 0) close(connection_);
        close(listenFd_);
    }

    // Whether a provider has connected and waits to be accepted.
    bool ProviderWaits() {
        pollfd waiting{listenFd_, POLLIN, 0};
        return poll(&waiting, 1, 0) == 1;
    }

    // Accepts the provider and takes the memory it hands over, of `*bytes`; -1 when none came.
    int AcceptAndTakeCounter(uint32_t* bytes = nullptr) {
        pollfd waiting{listenFd_, POLLIN, 0};
        if (poll(&waiting, 1, 20000) != 1) return -1;
        connection_ = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection_ < 0) return -1;
        WireCounterHeader header{};
        iovec part{&header, sizeof header};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (recvmsg(connection_, &message, 0) != sizeof header || header.magic != kCounterMagic) return -1;
        cmsghdr* rights = CMSG_FIRSTHDR(&message);
        if (rights == nullptr || rights->cmsg_type != SCM_RIGHTS) return -1;
        int fd;
        memcpy(&fd, CMSG_DATA(rights), sizeof fd);
        if (bytes != nullptr) *bytes = header.size;
        return fd;
    }

private:
    std::string directory_;
    std::string name_;
    int listenFd_ = -1;
    int connection_ = -1;
};

class HostileSession : public ::testing::Test {
protected:
    ScopedSessionsDirectory directory_;
};

// Once a session could truncate the counter file a provider wrote through a shared mapping, and the next dropped
// event killed the traced host with SIGBUS.
TEST_F(HostileSession, TruncatingAndRewritingTheCounterCannotCrashTheProvider) {
    StandInSession session(directory_.Path(), "hostile");
    // Enough events that the provider is still dropping them after the rewrite below: a drop costs nanoseconds.
    ChildProcess provider({TRACE_CHILD_PROVIDER_PATH, "provider", pal::FormatGuid(kGuid), "5000000"});
    ASSERT_TRUE(provider.WaitForOutput("registered 0")) << provider.ErrorOutput();
    int counter = session.AcceptAndTakeCounter();
    ASSERT_GE(counter, 0) << "the provider handed over no counter";

    EXPECT_NE(ftruncate(counter, 0), 0) << "the counter memory can be cut from under the provider";
    EXPECT_EQ(errno, EPERM);
    void* mapped = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, counter, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* lost = static_cast<volatile uint64_t*>(mapped);
    *lost = 1000;  // rewritten: only this session's own count can suffer
    // Every file of the session truncated as well; the provider must not care.
    for (const std::string& file : directory_.Files()) truncate((directory_.Path() + "/" + file).c_str(), 0);

    // The session reads nothing, so its buffer fills and the provider drops and counts.
    ASSERT_TRUE(provider.WaitForOutput("written", 60000)) << provider.ErrorOutput();
    EXPECT_EQ(provider.Wait(), 0) << "the provider died";
    EXPECT_GT(*lost, 1000u) << "no dropped event was counted";
    munmap(mapped, sizeof(uint64_t));
    close(counter);
}

// The ring's shared positions are the session's to write: nonsense there, and a reader that claims to sleep on
// every event, may cost the session its events but never the provider its memory or its time, whatever size of
// ring the session asked for.
TEST_F(HostileSession, ScribblingOnTheRingCannotCrashOrStallTheProvider) {
    for (uint64_t capacity : {pal::kMinTraceBufferBytes, pal::kMaxTraceBufferBytes}) {
        SCOPED_TRACE(capacity);
        StandInSession session(directory_.Path(), "scribbler-" + std::to_string(capacity), capacity);
        ChildProcess provider({TRACE_CHILD_PROVIDER_PATH, "provider", pal::FormatGuid(kGuid), "1000000"});
        ASSERT_TRUE(provider.WaitForOutput("registered 0")) << provider.ErrorOutput();
        uint32_t bytes = 0;
        int memory = session.AcceptAndTakeCounter(&bytes);
        ASSERT_GE(memory, 0) << "the provider handed over no ring";
        ASSERT_EQ(bytes, RingMemoryBytes(capacity)) << "the ring is not of the size the session asked for";
        void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
        ASSERT_NE(mapped, MAP_FAILED);
        auto* ring = static_cast<RingLayout*>(mapped);
        for (uint64_t round = 0; !provider.WaitForOutput("written", 1); ++round) {
            // Ahead of the writer, everything read, unaligned, far behind.
            const uint64_t written = __atomic_load_n(&ring->written, __ATOMIC_RELAXED);
            const uint64_t claims[] = {~0ull, written, 3, written + (1ull << 63)};
            __atomic_store_n(&ring->read, claims[round % 4], __ATOMIC_RELAXED);
            __atomic_store_n(&ring->readerWaiting, 1u, __ATOMIC_RELAXED);
            memset(static_cast<BYTE*>(mapped) + kRingHeaderBytes + (round * 4096) % capacity, 0xA5, 4096);
            ASSERT_LT(round, 20000u) << "the provider stalled";
        }
        EXPECT_EQ(provider.Wait(), 0) << "the provider died";
        // Between two claims that everything was read, the provider fills the smallest ring many times over; the
        // largest may take every event.
        if (capacity == pal::kMinTraceBufferBytes) {
            EXPECT_GT(__atomic_load_n(&ring->lost, __ATOMIC_RELAXED), 0u) << "no dropped event was counted";
        }
        munmap(mapped, bytes);
        close(memory);
    }
}

TEST_F(HostileSession, HostileControlFilesNeitherStallNorDisturbTheProvider) {
    auto good = StartSession("good");
    ASSERT_TRUE(good->EnableProvider(kGuid, TRACE_LEVEL_INFORMATION));
    // A FIFO nobody writes would block a plain open for reading; garbage and a huge file must be refused.
    ASSERT_EQ(mkfifo((directory_.Path() + "/fifo.ctl").c_str(), 0600), 0);
    {
        FILE* garbage = fopen((directory_.Path() + "/garbage.ctl").c_str(), "w");
        ASSERT_NE(garbage, nullptr);
        fputs("agent-trace-session 1\ninstance x\ngeneration 1\nprovider not-a-guid level 4\n", garbage);
        fclose(garbage);
        int huge = open((directory_.Path() + "/huge.ctl").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(huge, 0);
        ASSERT_EQ(ftruncate(huge, 64 << 20), 0);
        close(huge);
    }
    // Sessions that ask for a ring no session may have: too small for the largest event, past the memory bound,
    // not a power of two, or beyond any size at all. Nobody serves them.
    std::vector<std::unique_ptr<StandInSession>> greedy;
    for (uint64_t capacity : {uint64_t{0}, uint64_t{1}, pal::kMinTraceBufferBytes / 2, pal::kMinTraceBufferBytes + 8,
                              uint64_t{3} << 20, pal::kMaxTraceBufferBytes * 2, uint64_t{1} << 63}) {
        greedy.push_back(std::make_unique<StandInSession>(directory_.Path(), "greedy-" + std::to_string(capacity),
                                                          capacity));
    }

    ChildProcess provider({TRACE_CHILD_PROVIDER_PATH, "provider", pal::FormatGuid(kGuid), "1"});
    ASSERT_TRUE(provider.WaitForOutput("written", 20000)) << "the provider stalled";
    EXPECT_EQ(provider.Wait(), 0);
    pal::TraceEventRecord event;
    ASSERT_TRUE(good->NextEvent(&event, 10000)) << "the real session beside them got nothing";
    EXPECT_EQ(event.data.at(0).bytes, Bytes("child 0"));
    for (size_t i = 0; i < greedy.size(); ++i) EXPECT_FALSE(greedy[i]->ProviderWaits()) << "greedy session " << i;
}

// Takes a setting away for the scope.
class ScopedUnset {
public:
    explicit ScopedUnset(const char* name) : name_(name) {
        if (const char* value = getenv(name)) {
            previous_ = value;
            had_ = true;
        }
        unsetenv(name);
    }
    ~ScopedUnset() {
        if (had_) setenv(name_.c_str(), previous_.c_str(), 1);
    }

private:
    std::string name_;
    std::string previous_;
    bool had_ = false;
};

// Without the system directory and a runtime directory, a user's sessions meet the user's providers in the
// user's own home, which no other user can take first as they could a name in /tmp; a home that others may write
// to is no place for them.
TEST(SessionsDirectoryFallback, IsInTheUsersOwnHome) {
    struct stat system;
    if (stat("/run/agent-trace", &system) == 0) GTEST_SKIP() << "the system sessions directory exists here";
    ScratchDirectory home("fallback-home");
    ScopedUnset noDirectory("PAL_TRACE_SESSIONS_DIR");
    ScopedUnset noRuntime("XDG_RUNTIME_DIR");
    ScopedSetting homeSetting("HOME", home.Path());

    std::string error;
    auto session = pal::TraceSession::Start("fallback", &error);
    ASSERT_NE(session, nullptr) << error;
    struct stat directory;
    ASSERT_EQ(stat((home / ".agent-trace").c_str(), &directory), 0);
    EXPECT_EQ(directory.st_mode & 0777, 0700u);
    EXPECT_EQ(access((home / ".agent-trace/fallback.ctl").c_str(), F_OK), 0);
    ASSERT_TRUE(session->EnableProvider(kGuid, TRACE_LEVEL_INFORMATION));
    {
        TestProvider provider(kGuid, nullptr);
        ASSERT_EQ(WriteEvent(provider.Handle(), TRACE_LEVEL_INFORMATION, 5, {}), static_cast<ULONG>(ERROR_SUCCESS));
        pal::TraceEventRecord event;
        ASSERT_TRUE(session->NextEvent(&event, 10000)) << "a provider of the same user did not find the session";
        EXPECT_EQ(event.descriptor.Id, 5);
    }
    session.reset();

    ASSERT_EQ(chmod(home.Path().c_str(), 0777), 0);
    EXPECT_EQ(pal::TraceSession::Start("open-home", &error), nullptr);
    EXPECT_NE(error.find("the home directory " + home.Path() + " is not this user's own, closed to writes by others"),
              std::string::npos)
        << error;
    ASSERT_EQ(chmod(home.Path().c_str(), 0700), 0);
}

}  // namespace
