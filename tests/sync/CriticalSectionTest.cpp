// Critical sections of the platform layer: exclusion between threads that contend hard, on one section or on two
// at once, re-entry by the owner, and a leave by a thread that does not hold it.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pal/windows.h"

namespace {

class CriticalSection : public ::testing::Test {
protected:
    CriticalSection() { InitializeCriticalSection(&section_); }
    ~CriticalSection() override { DeleteCriticalSection(&section_); }

    // With the calling thread holding it once: another thread cannot enter until the caller's leave, and then can.
    void ExpectAnotherThreadWaitsForTheLastLeave(const char* enteredEarly) {
        std::atomic<bool> entered{false};
        std::thread other([&] {
            EnterCriticalSection(&section_);
            entered = true;
            LeaveCriticalSection(&section_);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(entered.load()) << enteredEarly;
        LeaveCriticalSection(&section_);
        other.join();
        EXPECT_TRUE(entered.load());
    }

    CRITICAL_SECTION section_;
};

// Short and long holds: waiters that spin, and waiters that go to sleep and must be woken.
TEST_F(CriticalSection, ThreadsThatContendNeverHoldItTogether) {
    struct Case {
        const char* name;
        int threads;
        int entries;
        int holdMicroseconds;
    };
    const Case cases[] = {{"short holds", 16, 20000, 0}, {"holds that outlast the spinning", 8, 300, 200}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        long counter = 0;  // plain on purpose: only the lock orders the threads' updates of it
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < test.threads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < test.entries; ++i) {
                    EnterCriticalSection(&section_);
                    if (inside.fetch_add(1) != 0) overlapped = true;
                    ++counter;
                    if (test.holdMicroseconds > 0) std::this_thread::sleep_for(std::chrono::microseconds(test.holdMicroseconds));
                    inside.fetch_sub(1);
                    LeaveCriticalSection(&section_);
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_FALSE(overlapped.load());
        EXPECT_EQ(counter, static_cast<long>(test.threads) * test.entries);
    }
}

// A thread queued on one section while it holds another: each section's queue stays its own, and every thread
// waits in both at some point, so a waiter's place in one queue never stands in for its place in the other.
TEST_F(CriticalSection, ThreadsThatHoldOneSectionWhileQueuingForAnotherStillExclude) {
    CRITICAL_SECTION inner;
    InitializeCriticalSection(&inner);
    constexpr int kThreads = 12;
    constexpr int kEntries = 20000;
    long outerCount = 0, innerCount = 0;  // plain: only the sections order the updates
    std::atomic<int> insideOuter{0}, insideInner{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEntries; ++i) {
                // Half the time only the inner one, so that its queue also holds threads that hold nothing.
                const bool both = (i + t) % 2 == 0;
                if (both) {
                    EnterCriticalSection(&section_);
                    if (insideOuter.fetch_add(1) != 0) overlapped = true;
                    ++outerCount;
                }
                EnterCriticalSection(&inner);
                if (insideInner.fetch_add(1) != 0) overlapped = true;
                ++innerCount;
                insideInner.fetch_sub(1);
                LeaveCriticalSection(&inner);
                if (both) {
                    insideOuter.fetch_sub(1);
                    LeaveCriticalSection(&section_);
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    DeleteCriticalSection(&inner);
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(innerCount, static_cast<long>(kThreads) * kEntries);
    EXPECT_EQ(outerCount, static_cast<long>(kThreads) * kEntries / 2);
}

TEST_F(CriticalSection, TheOwnerEntersAgainAndHoldsItUntilItsLastLeave) {
    EnterCriticalSection(&section_);
    EnterCriticalSection(&section_);
    LeaveCriticalSection(&section_);
    ExpectAnotherThreadWaitsForTheLastLeave("another thread entered while the owner still held it once");
}

TEST_F(CriticalSection, ALeaveByAThreadThatDoesNotHoldItChangesNothing) {
    EnterCriticalSection(&section_);
    std::thread([&] { LeaveCriticalSection(&section_); }).join();
    ExpectAnotherThreadWaitsForTheLastLeave("a stranger's leave let another thread in");
}

}  // namespace
