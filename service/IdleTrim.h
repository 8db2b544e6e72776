// Gives the service's freed memory back to the system once a burst of calls is over.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

// The allocator keeps freed memory in each of its heaps so that calls in a burst reuse it; when calls have
// stopped for a quiet spell, a thread of this class hands it all back (malloc_trim).
class IdleTrim {
public:
    IdleTrim();
    ~IdleTrim();
    IdleTrim(const IdleTrim&) = delete;
    IdleTrim& operator=(const IdleTrim&) = delete;

    void CallEnded() { calls_.fetch_add(1, std::memory_order_relaxed); }

private:
    void Run();

    std::atomic<unsigned long> calls_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};
