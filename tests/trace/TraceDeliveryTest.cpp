// Event delivery: what EventWriteTransfer sends to which session, and what happens when a session cannot keep up.
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "TraceProviders.h"
#include "pal_testing.h"

namespace {

constexpr int kWaitMs = 10000;

uint64_t WallClockNs() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

class TraceDelivery : public ::testing::Test {
protected:
    void Listen(UCHAR level, ULONGLONG matchAny = 0, ULONGLONG matchAll = 0) {
        ASSERT_TRUE(session_->EnableProvider(guid_, level, matchAny, matchAll));
        pal::testing::SyncTraceNotifications();
    }

    // Reads events up to and including the one with `lastId`; their ids in arrival order.
    std::vector<USHORT> IdsUpTo(USHORT lastId) {
        std::vector<USHORT> ids;
        pal::TraceEventRecord event;
        while (session_->NextEvent(&event, kWaitMs)) {
            ids.push_back(event.descriptor.Id);
            if (event.descriptor.Id == lastId) break;
        }
        return ids;
    }

    ScopedSessionsDirectory directory_;
    const GUID guid_ = pal::ProviderGuidFromName("Test-Delivery");
    std::unique_ptr<pal::TraceSession> session_ = StartSession("delivery");
};

TEST_F(TraceDelivery, DescriptorAndDataArriveByteForByte) {
    TestProvider provider(guid_, nullptr);
    Listen(TRACE_LEVEL_INFORMATION);
    const std::vector<DataBlock> data = {
        {EVENT_DATA_DESCRIPTOR_TYPE_PROVIDER_METADATA, {0x0C, 0x00, 'T', 'e', 's', 't', 0x00}},
        {EVENT_DATA_DESCRIPTOR_TYPE_EVENT_METADATA, {0x05, 0x00, 0x00, 'E', 0x00}},
        {EVENT_DATA_DESCRIPTOR_TYPE_NONE, {0x00, 0xFF, 0x10, 0x80, 0x7F}},
    };
    EVENT_DESCRIPTOR descriptor{};
    descriptor.Id = 95;
    descriptor.Version = 2;
    descriptor.Channel = 11;
    descriptor.Level = TRACE_LEVEL_INFORMATION;
    descriptor.Opcode = 1;
    descriptor.Task = 0x1234;
    descriptor.Keyword = 0;
    std::vector<EVENT_DATA_DESCRIPTOR> descriptors(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        descriptors[i].Ptr = reinterpret_cast<ULONG_PTR>(data[i].bytes.data());
        descriptors[i].Size = static_cast<ULONG>(data[i].bytes.size());
        descriptors[i].Reserved = data[i].type;
    }
    uint64_t before = WallClockNs();
    ASSERT_EQ(EventWriteTransfer(provider.Handle(), &descriptor, nullptr, nullptr, 3, descriptors.data()),
              ERROR_SUCCESS);
    uint64_t after = WallClockNs();

    pal::TraceEventRecord event;
    ASSERT_TRUE(session_->NextEvent(&event, kWaitMs));
    EXPECT_EQ(memcmp(&event.provider, &guid_, sizeof guid_), 0);
    EXPECT_EQ(memcmp(&event.descriptor, &descriptor, sizeof descriptor), 0);
    EXPECT_EQ(event.processId, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(event.threadId, static_cast<uint32_t>(syscall(SYS_gettid)));
    EXPECT_GE(event.timestampNs, before);
    EXPECT_LE(event.timestampNs, after);
    ASSERT_EQ(event.data.size(), data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        EXPECT_EQ(event.data[i].type, data[i].type) << i;
        EXPECT_EQ(event.data[i].bytes, data[i].bytes) << i;
    }
}

TEST_F(TraceDelivery, OnlyEventsAtTheListeningLevelArrive) {
    struct Case {
        UCHAR sessionLevel;
        std::set<USHORT> delivered;  // event ids are the event levels; 9 is the closing marker at level 1
    };
    const Case kCases[] = {
        {0, {0, 1, 2, 3, 4, 5, 9}},
        {1, {0, 1, 9}},
        {2, {0, 1, 2, 9}},
        {4, {0, 1, 2, 3, 4, 9}},
    };
    TestProvider provider(guid_, nullptr);
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "session level " << int(c.sessionLevel));
        Listen(c.sessionLevel);
        for (UCHAR level = 0; level <= 5; ++level) WriteEvent(provider.Handle(), level, level, {});
        WriteEvent(provider.Handle(), TRACE_LEVEL_CRITICAL, 9, {});
        std::vector<USHORT> ids = IdsUpTo(9);
        EXPECT_EQ(std::set<USHORT>(ids.begin(), ids.end()), c.delivered);
        EXPECT_EQ(ids.size(), c.delivered.size());
    }
}

TEST_F(TraceDelivery, KeywordsFilterEventsThatHaveThem) {
    TestProvider provider(guid_, nullptr);
    Listen(TRACE_LEVEL_INFORMATION, 0x6, 0x2);
    WriteEvent(provider.Handle(), TRACE_LEVEL_INFORMATION, 1, {}, 0x1);  // no shared keyword
    WriteEvent(provider.Handle(), TRACE_LEVEL_INFORMATION, 2, {}, 0x4);  // lacks the required 0x2
    WriteEvent(provider.Handle(), TRACE_LEVEL_INFORMATION, 3, {}, 0x6);
    WriteEvent(provider.Handle(), TRACE_LEVEL_INFORMATION, 4, {}, 0x0);  // keyword 0 always passes
    EXPECT_EQ(IdsUpTo(4), (std::vector<USHORT>{3, 4}));
}

TEST_F(TraceDelivery, AProviderInAChildProcessReachesTheSession) {
    Listen(TRACE_LEVEL_INFORMATION);
    ChildProcess child({TRACE_CHILD_PROVIDER_PATH, "provider", pal::FormatGuid(guid_), "3"});
    ASSERT_TRUE(child.WaitForOutput("registered 0")) << child.Output() << child.ErrorOutput();
    for (int i = 0; i < 3; ++i) {
        pal::TraceEventRecord event;
        ASSERT_TRUE(session_->NextEvent(&event, kWaitMs)) << i;
        EXPECT_EQ(event.descriptor.Id, i);
        ASSERT_EQ(event.data.size(), 1u);
        EXPECT_EQ(event.data[0].bytes, Bytes("child " + std::to_string(i)));
        EXPECT_NE(event.processId, static_cast<uint32_t>(getpid()));
    }
    EXPECT_TRUE(child.WaitForOutput("written"));
    EXPECT_EQ(child.Wait(), 0);
}

TEST_F(TraceDelivery, AFullSessionCountsTheEventsItLost) {
    TestProvider provider(guid_, nullptr);
    Listen(TRACE_LEVEL_INFORMATION);
    const std::vector<DataBlock> payload = {{EVENT_DATA_DESCRIPTOR_TYPE_NONE, std::vector<BYTE>(1024, 0x5A)}};
    // The session reads nothing meanwhile, so its buffer fills and the writes start failing.
    const int kWrites = 20000;
    int refused = 0;
    for (int i = 0; i < kWrites; ++i) {
        ULONG status = WriteEvent(provider.Handle(), TRACE_LEVEL_INFORMATION, 1, payload);
        if (status != ERROR_SUCCESS) {
            EXPECT_EQ(status, static_cast<ULONG>(ERROR_NOT_ENOUGH_MEMORY));
            ++refused;
        }
    }
    ASSERT_GT(refused, 0) << "the buffer never filled";
    EXPECT_EQ(session_->LostEvents(), static_cast<uint64_t>(refused));

    int received = 0;
    pal::TraceEventRecord event;
    while (session_->NextEvent(&event, 0)) ++received;
    EXPECT_EQ(received + refused, kWrites);
}

// Two sessions, one with the smallest buffer: every event reaches both as the same bytes, and the one that filled
// up names the events it lost just before the first event it got again, where the other names none. Events of
// several sizes, round the small ring several times, so that records straddle its end.
TEST_F(TraceDelivery, SessionsTakeTheSameBytesAndEachItsOwnGap) {
    std::string error;
    std::unique_ptr<pal::TraceSession> small =
        pal::TraceSession::Start("delivery-small", &error, pal::kMinTraceBufferBytes);
    ASSERT_NE(small, nullptr) << error;
    TestProvider provider(guid_, nullptr);
    ASSERT_TRUE(small->EnableProvider(guid_, TRACE_LEVEL_INFORMATION));
    Listen(TRACE_LEVEL_INFORMATION);

    auto eventData = [](uint32_t sequence) {
        // Mostly short events, and some too long to be gathered into one run before they are copied.
        const size_t payload = sequence % 5 == 0 ? 3000 : 600 + sequence % 13;
        std::vector<BYTE> bytes(payload);
        for (size_t i = 0; i < payload; ++i) bytes[i] = static_cast<BYTE>(sequence * 31 + i);
        return std::vector<DataBlock>{{EVENT_DATA_DESCRIPTOR_TYPE_PROVIDER_METADATA, Bytes("Delivery")},
                                      {EVENT_DATA_DESCRIPTOR_TYPE_NONE, std::move(bytes)}};
    };
    auto expectEvent = [&](const pal::TraceEventRecord& event, uint32_t sequence, uint64_t lostBefore) {
        const std::vector<DataBlock> data = eventData(sequence);
        EXPECT_EQ(event.descriptor.Id, static_cast<USHORT>(sequence));
        EXPECT_EQ(event.lostBefore, lostBefore) << "event " << sequence;
        ASSERT_EQ(event.data.size(), data.size());
        for (size_t i = 0; i < data.size(); ++i) {
            EXPECT_EQ(event.data[i].type, data[i].type);
            EXPECT_EQ(event.data[i].bytes, data[i].bytes) << "event " << sequence << ", part " << i;
        }
    };
    uint32_t written = 0;
    auto write = [&] {
        ++written;
        return WriteEvent(provider.Handle(), TRACE_LEVEL_INFORMATION, static_cast<USHORT>(written), eventData(written));
    };

    // Neither session reads: the small one fills, the default one holds everything. Then both read as they go,
    // the first event the small one gets naming the gap, and its ring goes round several times more. The first
    // fill ends at the ring's end, so that event straddles it; the second ends inside the ring.
    constexpr uint32_t kUnread = 450;
    constexpr uint32_t kRead = 700;
    uint64_t lost = 0;
    pal::TraceEventRecord event;
    for (int fill = 0; fill < 2; ++fill) {
        const uint32_t first = written + 1;
        uint32_t refused = 0;
        for (uint32_t i = 0; i < kUnread; ++i) {
            if (write() != ERROR_SUCCESS) ++refused;
        }
        ASSERT_GT(refused, 0u) << "the small buffer never filled";
        uint32_t got = 0;
        while (small->NextEvent(&event, 0)) expectEvent(event, first + got++, 0);
        EXPECT_EQ(got + refused, kUnread);
        lost += refused;
        EXPECT_EQ(small->LostEvents(), lost);
        for (uint32_t i = 0; i < kRead; ++i) {
            ASSERT_EQ(write(), static_cast<ULONG>(ERROR_SUCCESS)) << "event " << written;
            ASSERT_TRUE(small->NextEvent(&event, kWaitMs));
            expectEvent(event, written, i == 0 ? refused : 0);
        }
    }
    for (uint32_t sequence = 1; sequence <= written; ++sequence) {
        ASSERT_TRUE(session_->NextEvent(&event, kWaitMs));
        expectEvent(event, sequence, 0);
    }
    EXPECT_EQ(session_->LostEvents(), 0u);
    EXPECT_EQ(small->LostEvents(), lost);
}

// Writers on many threads while other sessions start and stop beside two that listen throughout: each of those
// two gets every event or counts it lost, and each writer's events in the order written.
TEST_F(TraceDelivery, ManyWritersWhileSessionsComeAndGo) {
    constexpr uint32_t kWriters = 8;
    constexpr uint32_t kEventsEach = 5000;
    constexpr int kChurnRounds = 4;  // the writers go on until that many sessions came and went
    TestProvider provider(guid_, nullptr);
    std::unique_ptr<pal::TraceSession> second = StartSession("delivery-second");
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->EnableProvider(guid_, TRACE_LEVEL_INFORMATION));
    Listen(TRACE_LEVEL_INFORMATION);

    std::atomic<bool> writing{true};
    std::atomic<uint64_t> total{0};
    std::atomic<int> churnRounds{0};
    struct Reading {
        uint64_t received = 0;
        uint64_t lost = 0;
        bool inOrder = true;
        bool wellFormed = true;
    };
    auto read = [&](pal::TraceSession& session, Reading* result) {
        std::vector<int64_t> last(kWriters, -1);
        pal::TraceEventRecord event;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            if (session.NextEvent(&event, 50)) {
                uint32_t writer = 0, sequence = 0;
                if (event.data.size() != 1 || event.data[0].bytes.size() != 8) {
                    result->wellFormed = false;
                    continue;
                }
                memcpy(&writer, event.data[0].bytes.data(), 4);
                memcpy(&sequence, event.data[0].bytes.data() + 4, 4);
                if (writer >= kWriters) {
                    result->wellFormed = false;
                    continue;
                }
                if (static_cast<int64_t>(sequence) <= last[writer]) result->inOrder = false;
                last[writer] = sequence;
                ++result->received;
                continue;
            }
            result->lost = session.LostEvents();
            if ((!writing && result->received + result->lost >= total) ||
                std::chrono::steady_clock::now() > deadline) {
                return;
            }
        }
    };
    Reading first, other;
    std::thread firstReader(read, std::ref(*session_), &first);
    std::thread secondReader(read, std::ref(*second), &other);
    // Each passing session stays until the writers' events reach it, so that its link comes and goes under them.
    std::thread churn([&] {
        for (int round = 0; writing; ++round) {
            std::unique_ptr<pal::TraceSession> passing = StartSession("delivery-churn-" + std::to_string(round % 3));
            if (!passing || !passing->EnableProvider(guid_, TRACE_LEVEL_INFORMATION)) continue;
            pal::TraceEventRecord event;
            if (!passing->NextEvent(&event, 2000)) continue;
            for (int i = 0; i < 100 && passing->NextEvent(&event, 1); ++i) {
            }
            ++churnRounds;
        }
    });
    const auto writeUntil = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::thread> writers;
    for (uint32_t w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            uint32_t sequence = 0;
            for (; sequence < kEventsEach ||
                   (churnRounds < kChurnRounds && std::chrono::steady_clock::now() < writeUntil);
                 ++sequence) {
                std::vector<BYTE> payload(8);
                memcpy(payload.data(), &w, 4);
                memcpy(payload.data() + 4, &sequence, 4);
                WriteEvent(provider.Handle(), TRACE_LEVEL_INFORMATION, 1, {{EVENT_DATA_DESCRIPTOR_TYPE_NONE, payload}});
            }
            total += sequence;
        });
    }
    for (std::thread& writer : writers) writer.join();
    writing = false;
    churn.join();
    firstReader.join();
    secondReader.join();
    EXPECT_GE(churnRounds.load(), kChurnRounds) << "the passing sessions never received the writers' events";
    for (const Reading* reading : {&first, &other}) {
        EXPECT_TRUE(reading->wellFormed);
        EXPECT_TRUE(reading->inOrder) << "a writer's events arrived out of the order written";
        EXPECT_EQ(reading->received + reading->lost, total.load())
            << "received " << reading->received << ", counted lost " << reading->lost;
    }
}

TEST_F(TraceDelivery, AFullLengthMessageArrivesWhole) {
    TestProvider provider(guid_, nullptr);
    Listen(TRACE_LEVEL_INFORMATION);
    // 32,767 UTF-16 code units and the terminator, beside the module's 12 + 14 metadata bytes.
    std::vector<BYTE> message(32768 * 2);
    for (size_t i = 0; i + 2 < message.size(); i += 2) {
        message[i] = static_cast<BYTE>('a' + i % 26);
        message[i + 1] = static_cast<BYTE>(i >> 9);
    }
    const std::vector<DataBlock> data = {{EVENT_DATA_DESCRIPTOR_TYPE_PROVIDER_METADATA, std::vector<BYTE>(12, 1)},
                                         {EVENT_DATA_DESCRIPTOR_TYPE_EVENT_METADATA, std::vector<BYTE>(14, 2)},
                                         {EVENT_DATA_DESCRIPTOR_TYPE_NONE, message}};
    ASSERT_EQ(WriteEvent(provider.Handle(), TRACE_LEVEL_INFORMATION, 95, data), ERROR_SUCCESS);
    pal::TraceEventRecord event;
    ASSERT_TRUE(session_->NextEvent(&event, kWaitMs));
    ASSERT_EQ(event.data.size(), 3u);
    EXPECT_EQ(event.data[2].bytes, message);
    EXPECT_EQ(session_->LostEvents(), 0u);
}

TEST_F(TraceDelivery, AnOversizedEventIsRefused) {
    TestProvider provider(guid_, nullptr);
    Listen(TRACE_LEVEL_INFORMATION);
    const std::vector<DataBlock> data = {{EVENT_DATA_DESCRIPTOR_TYPE_NONE, std::vector<BYTE>(256 * 1024)}};
    EXPECT_EQ(WriteEvent(provider.Handle(), TRACE_LEVEL_INFORMATION, 1, data),
              static_cast<ULONG>(ERROR_ARITHMETIC_OVERFLOW));
    pal::TraceEventRecord event;
    EXPECT_FALSE(session_->NextEvent(&event, 0));
}

TEST_F(TraceDelivery, NothingIsSentAfterUnregister) {
    TestProvider gone(guid_, nullptr);
    const GUID markerGuid = pal::ProviderGuidFromName("Test-Delivery-Marker");
    TestProvider marker(markerGuid, nullptr);
    Listen(TRACE_LEVEL_INFORMATION);
    ASSERT_TRUE(session_->EnableProvider(markerGuid, TRACE_LEVEL_INFORMATION));
    pal::testing::SyncTraceNotifications();
    REGHANDLE stale = gone.Handle();
    gone.Unregister();
    EXPECT_EQ(WriteEvent(stale, TRACE_LEVEL_INFORMATION, 1, {}), static_cast<ULONG>(ERROR_INVALID_HANDLE));
    // A new registration may reuse the slot; the old handle must still be refused.
    TestProvider successor(guid_, nullptr);
    EXPECT_NE(successor.Handle(), stale);
    EXPECT_EQ(WriteEvent(stale, TRACE_LEVEL_INFORMATION, 2, {}), static_cast<ULONG>(ERROR_INVALID_HANDLE));
    ASSERT_EQ(WriteEvent(marker.Handle(), TRACE_LEVEL_INFORMATION, 7, {}), ERROR_SUCCESS);
    EXPECT_EQ(IdsUpTo(7), std::vector<USHORT>{7});
}

// A session in the process's own sessions directory hears the providers that registered with it set, beside the
// sessions of the shared directory, and no others; a directory open to other users is refused.
TEST_F(TraceDelivery, ASessionOfThisProcessHearsItsProvidersBesideTheSharedOnes) {
    ScratchDirectory own("pal-process-sessions");
    ScratchDirectory openToOthers("pal-process-sessions-open");
    std::string error;
    {
        ScopedSetting open("PAL_TRACE_PROCESS_SESSIONS_DIR", openToOthers.MakeDirectory("open", 0755));
        EXPECT_EQ(pal::TraceSession::StartForThisProcess("mine", &error), nullptr);
        EXPECT_NE(error.find("is not a private directory of this user"), std::string::npos) << error;
    }
    TestProvider before(guid_, nullptr);  // registered without the setting: only the shared directory
    ScopedSetting setting("PAL_TRACE_PROCESS_SESSIONS_DIR", own.Path());
    std::unique_ptr<pal::TraceSession> mine = pal::TraceSession::StartForThisProcess("mine", &error);
    ASSERT_NE(mine, nullptr) << error;
    ASSERT_TRUE(mine->EnableProvider(guid_, TRACE_LEVEL_INFORMATION));
    TestProvider after(guid_, nullptr);
    Listen(TRACE_LEVEL_INFORMATION);
    ASSERT_EQ(WriteEvent(before.Handle(), TRACE_LEVEL_INFORMATION, 1, {}), ERROR_SUCCESS);
    ASSERT_EQ(WriteEvent(after.Handle(), TRACE_LEVEL_INFORMATION, 2, {}), ERROR_SUCCESS);
    // Two registrations, two buffers: the session may take either event first.
    pal::TraceEventRecord event;
    std::set<USHORT> heard;
    while (heard.size() < 2 && session_->NextEvent(&event, kWaitMs)) heard.insert(event.descriptor.Id);
    EXPECT_EQ(heard, (std::set<USHORT>{1, 2}));
    ASSERT_TRUE(mine->NextEvent(&event, kWaitMs));
    EXPECT_EQ(event.descriptor.Id, 2);
    EXPECT_FALSE(mine->NextEvent(&event, 100)) << "the provider registered before the setting reached it";
    mine.reset();
    EXPECT_TRUE(DirectoryEntries(own.Path()).empty());
}

TEST(TraceHandles, InvalidHandlesAreRefused) {
    ScopedSessionsDirectory directory;
    EXPECT_EQ(EventUnregister(0), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(EventUnregister(0xDEAD00000001ull), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(EventUnregister(0x7FFFFFFFull), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(WriteEvent(0, TRACE_LEVEL_CRITICAL, 1, {}), static_cast<ULONG>(ERROR_INVALID_HANDLE));
    BYTE traits[] = {0x05, 0x00, 'a', 'b', 0x00};
    EXPECT_EQ(EventSetInformation(0, EventProviderSetTraits, traits, sizeof traits),
              static_cast<ULONG>(ERROR_INVALID_PARAMETER));

    GUID guid = pal::ProviderGuidFromName("Test-Handles");
    REGHANDLE handle = 0;
    EXPECT_EQ(EventRegister(nullptr, nullptr, nullptr, &handle), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(EventRegister(&guid, nullptr, nullptr, nullptr), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
    ASSERT_EQ(EventRegister(&guid, nullptr, nullptr, &handle), ERROR_SUCCESS);
    EXPECT_EQ(EventUnregister(handle), ERROR_SUCCESS);
    EXPECT_EQ(EventUnregister(handle), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
}

TEST(TraceHandles, ProviderTraitsAreChecked) {
    ScopedSessionsDirectory directory;
    TestProvider provider(pal::ProviderGuidFromName("Test-Traits"), nullptr);
    BYTE traits[] = {0x0C, 0x00, 'K', 'E', 'L', 'M', 'P', 'y', 'l', 'o', 'x', 0x00};
    EXPECT_EQ(EventSetInformation(provider.Handle(), EventProviderSetTraits, traits, sizeof traits), ERROR_SUCCESS);
    EXPECT_EQ(EventSetInformation(provider.Handle(), EventProviderSetTraits, traits, sizeof traits - 1),
              static_cast<ULONG>(ERROR_INVALID_PARAMETER));
    BYTE unterminated[] = {0x04, 0x00, 'a', 'b'};
    EXPECT_EQ(EventSetInformation(provider.Handle(), EventProviderSetTraits, unterminated, sizeof unterminated),
              static_cast<ULONG>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(EventSetInformation(provider.Handle(), EventProviderBinaryTrackInfo, traits, sizeof traits),
              static_cast<ULONG>(ERROR_NOT_SUPPORTED));
}

TEST(TraceFaults, AnInjectedRegisterFaultLeavesNoHandle) {
    ScopedSessionsDirectory directory;
    // The child takes its fault from the environment, as every process the tests start can.
    setenv("PAL_FAULTS", "EventRegister:1:0x57", 1);
    ChildProcess child({TRACE_CHILD_PROVIDER_PATH, "provider", pal::FormatGuid(GUID{}), "0"});
    unsetenv("PAL_FAULTS");
    EXPECT_TRUE(child.WaitForOutput("registered 87")) << child.Output() << child.ErrorOutput();
    EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
