// Many threads on the three exports: while the service on the current endpoint stops and starts, and while
// the current endpoint fails for every caller at once.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "FailoverSupport.h"
#include "pal_testing.h"

namespace {

TEST_F(ServiceExports, EveryCallReturnsWhileAnEndpointComesAndGoes) {
    auto legacy = Start(Endpoint::Legacy, {}, {}, CallLog::Quiet);
    auto current = Start(Endpoint::Current, {}, {}, CallLog::Quiet);
    constexpr int kThreads = 8;
    constexpr int kRestarts = 3;
    // Calls each phase with both endpoints up must see before the next restart, and after the last.
    constexpr int kCallsWhileBothUp = 20 * kThreads;
    // Even while both endpoints are up, odd from just before the current one stops until it is ready again: a
    // call that saw the same even value before and after it ran while both were up.
    std::atomic<int> phase{0};
    std::atomic<bool> stop{false};
    std::atomic<int> returned{0};
    std::atomic<int> whileBothUp{0};
    std::atomic<int> failedWhileBothUp{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; !stop.load(); ++i) {
                int before = phase.load();
                BOOLEAN result = 0;
                switch ((t + i) % 3) {
                case 0: result = DeviceStatus(1).result; break;
                case 1: {
                    BYTE reply = 0;
                    result = DeviceIdExist(u"kelm-sensor-01", &reply);
                    break;
                }
                case 2: {
                    AgentRequestCall call = AgentRequest(1, std::vector<BYTE>(64, static_cast<BYTE>(i)));
                    result = call.result;
                    if (result == 1 && call.buffer != std::vector<BYTE>(64, static_cast<BYTE>(i))) result = 0;
                    break;
                }
                }
                ++returned;
                if (before % 2 == 0 && phase.load() == before) {
                    ++whileBothUp;
                    failedWhileBothUp += result != 1;
                }
            }
        });
    }
    auto waitForCallsWhileBothUp = [&] {
        int target = whileBothUp.load() + kCallsWhileBothUp;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (whileBothUp.load() < target && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return whileBothUp.load() >= target;
    };
    bool sawCalls = waitForCallsWhileBothUp();
    for (int round = 0; round < kRestarts; ++round) {
        ++phase;
        current.reset();
        current = Start(Endpoint::Current, {}, {}, CallLog::Quiet);
        ++phase;
        sawCalls = waitForCallsWhileBothUp() && sawCalls;
    }
    stop = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(sawCalls) << "calls made while both endpoints were up: " << whileBothUp.load();
    EXPECT_GT(returned.load(), whileBothUp.load()) << "no call overlapped a restart";
    // With both endpoints up a call has a good endpoint whichever it tries first: only a call that overlapped a
    // restart may fail.
    EXPECT_EQ(failedWhileBothUp.load(), 0) << "of " << whileBothUp.load() << " calls made while both were up";
    EXPECT_EQ(DeviceStatus(1).result, 1) << "with both endpoints up, calls go through again";
}

struct SimultaneousFailureCase {
    const char* name;
    std::vector<std::string> currentOptions;  // empty: nothing listens on the current endpoint
    int failuresAtMost;                        // per calling thread
};

void PrintTo(const SimultaneousFailureCase& c, std::ostream* os) { *os << c.name; }

class SimultaneousFailures : public ServiceExports,
                             public ::testing::WithParamInterface<SimultaneousFailureCase> {};

// Every thread fails on the current endpoint at about the same time. The selector moves to the legacy endpoint
// once and stays there: no thread's failure moves it back. An unknown interface costs each thread at most the
// one call it had in flight (no retry); an unavailable server costs nothing, since the retry finds the legacy
// endpoint.
TEST_P(SimultaneousFailures, MoveTheSelectorOnceAndCallsGoThroughOnTheOtherEndpoint) {
    const SimultaneousFailureCase& c = GetParam();
    std::unique_ptr<EndpointService> current;
    if (!c.currentOptions.empty()) current = Start(Endpoint::Current, c.currentOptions, {}, CallLog::Quiet);
    auto legacy = Start(Endpoint::Legacy, {}, {}, CallLog::Quiet);
    constexpr int kThreads = 16;
    constexpr int kCalls = 40;
    std::atomic<int> failed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kCalls; ++i) failed += DeviceStatus(1).result == 1 ? 0 : 1;
        });
    }
    go = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_LE(failed.load(), kThreads * c.failuresAtMost) << "of " << kThreads * kCalls << " calls";
    pal::testing::JournalBegin();
    EXPECT_EQ(DeviceStatus(1).result, 1);
    pal::testing::JournalEnd();
    EXPECT_EQ(Attempts(pal::testing::JournalEntries()), 1) << "the selector stays on the legacy endpoint";
}

INSTANTIATE_TEST_SUITE_P(
    CurrentEndpoint, SimultaneousFailures,
    ::testing::Values(SimultaneousFailureCase{"UnknownInterface", {"--fault", "refuse-interface"}, 1},
                      SimultaneousFailureCase{"ServerUnavailable", {}, 0}),
    [](const ::testing::TestParamInfo<SimultaneousFailureCase>& info) { return std::string(info.param.name); });

}  // namespace
