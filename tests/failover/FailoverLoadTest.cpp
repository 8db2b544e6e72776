// Many threads on the three exports: while the service on the current endpoint stops and starts, and while
// the current endpoint fails for every caller at once.
#include <atomic>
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
    constexpr int kCalls = 150;
    std::atomic<int> returned{0};
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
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
                succeeded += result;
            }
        });
    }
    for (int round = 0; round < 3; ++round) {
        current.reset();
        current = Start(Endpoint::Current, {}, {}, CallLog::Quiet);
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(returned.load(), kThreads * kCalls);
    // The legacy endpoint answers throughout, so a call fails only when both of its attempts found the
    // current endpoint down, or raced with a flip by another thread.
    EXPECT_GT(succeeded.load(), 0);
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
