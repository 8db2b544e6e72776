// A provider process that forks: the parent's and the child's events reach every listening session, or are
// counted lost there, whatever the child does after the fork.
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "Sanitizers.h"
#include "TraceProviders.h"

namespace {

constexpr int kEventsPerPhase = 2000;

std::string SettingOrEmpty(const char* name) {
    const char* value = getenv(name);
    return value != nullptr ? value : "";
}

struct Tally {
    uint64_t fromParent = 0;
    uint64_t fromChild = 0;
    uint64_t lost = 0;
    bool parentDone = false;
};

// Reads `session` until every expected event arrived or was counted lost, or nothing more comes.
Tally Read(pal::TraceSession& session, uint32_t parent, uint64_t expected) {
    Tally tally;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pal::TraceEventRecord event;
    while (std::chrono::steady_clock::now() < deadline) {
        if (session.NextEvent(&event, 500)) {
            (event.processId == parent ? tally.fromParent : tally.fromChild) += 1;
            if (event.processId == parent && event.descriptor.Id == 9) tally.parentDone = true;
            continue;
        }
        tally.lost = session.LostEvents();
        if (tally.parentDone && tally.fromParent + tally.fromChild + tally.lost >= expected) break;
    }
    tally.lost = session.LostEvents();
    return tally;
}

TEST(TraceFork, EveryEventOfParentAndChildArrivesOrIsCounted) {
    struct Case {
        const char* mode;
        uint64_t childEvents;
    };
    const Case kCases[] = {{"exit", 1}, {"trace", kEventsPerPhase}, {"exec", kEventsPerPhase}};
    const GUID guid = pal::ProviderGuidFromName("Test-Fork");
    // The sanitizers take a forked child of a threaded process for a faulty one: ThreadSanitizer ends it once it
    // starts a thread, as the platform layer does there at its first event, and LeakSanitizer counts as leaked
    // what the parent's other threads held, since they are not in the child.
    std::optional<ScopedSetting> threadSanitizer, leakSanitizer;
    if (kThreadSanitizer) threadSanitizer.emplace("TSAN_OPTIONS", SettingOrEmpty("TSAN_OPTIONS") + " die_after_fork=0");
    if (kAddressSanitizer) leakSanitizer.emplace("ASAN_OPTIONS", SettingOrEmpty("ASAN_OPTIONS") + ":detect_leaks=0");
    for (size_t sessionCount : {1u, 3u}) {
        for (const Case& c : kCases) {
            SCOPED_TRACE(testing::Message() << sessionCount << " sessions, child " << c.mode);
            ScopedSessionsDirectory directory;
            std::vector<std::unique_ptr<pal::TraceSession>> sessions;
            for (size_t i = 0; i < sessionCount; ++i) {
                sessions.push_back(StartSession("fork-" + std::to_string(i)));
                ASSERT_NE(sessions.back(), nullptr);
                ASSERT_TRUE(sessions.back()->EnableProvider(guid, TRACE_LEVEL_INFORMATION));
            }
            ChildProcess host({TRACE_CHILD_PROVIDER_PATH, "fork", c.mode, pal::FormatGuid(guid),
                               std::to_string(kEventsPerPhase)});
            ASSERT_TRUE(host.WaitForOutput("written", 30000)) << host.Output() << host.ErrorOutput();
            ASSERT_EQ(host.Wait(), 0) << host.ErrorOutput();
            const uint32_t parent = static_cast<uint32_t>(host.Pid());
            const uint64_t fromParent = 2 * kEventsPerPhase + 1;
            for (size_t i = 0; i < sessionCount; ++i) {
                SCOPED_TRACE(testing::Message() << "session " << i);
                Tally tally = Read(*sessions[i], parent, fromParent + c.childEvents);
                EXPECT_TRUE(tally.parentDone) << "the parent's last event";
                EXPECT_EQ(tally.fromParent + tally.fromChild + tally.lost, fromParent + c.childEvents)
                    << tally.fromParent << " from the parent, " << tally.fromChild << " from the child, "
                    << tally.lost << " lost";
                EXPECT_LE(tally.fromParent, fromParent);
                EXPECT_LE(tally.fromChild, c.childEvents);
            }
        }
    }
}

}  // namespace
