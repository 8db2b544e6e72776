// Many threads on the three exports while the service on the current endpoint stops and starts.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "FailoverSupport.h"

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

}  // namespace
