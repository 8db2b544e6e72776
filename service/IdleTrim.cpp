#include "IdleTrim.h"

#include <malloc.h>

#include <chrono>

namespace {
// A burst is over when no call has ended for this long. What the calls' connections hold is freed only when
// they close, the last of them after the listener's idle limit, so the trim is repeated as the quiet goes on,
// each time after twice the wait, until then.
constexpr std::chrono::milliseconds kQuietSpell(500);
constexpr std::chrono::milliseconds kLastTrimAfter(240000);
}  // namespace

IdleTrim::IdleTrim() : thread_([this] { Run(); }) {}

IdleTrim::~IdleTrim() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void IdleTrim::Run() {
    unsigned long seen = 0;
    std::chrono::milliseconds quiet(0);
    std::chrono::milliseconds nextTrim = kQuietSpell;
    bool pending = false;  // calls ended since the last trim of their burst's series
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, kQuietSpell, [this] { return stopping_; })) {
        unsigned long now = calls_.load(std::memory_order_relaxed);
        if (now != seen) {
            seen = now;
            quiet = std::chrono::milliseconds(0);
            nextTrim = kQuietSpell;
            pending = true;
            continue;
        }
        if (!pending) continue;
        quiet += kQuietSpell;
        if (quiet < nextTrim) continue;
        malloc_trim(0);
        nextTrim *= 2;
        pending = nextTrim <= kLastTrimAfter;
    }
}
