// Events put back in time order within a window.
#include "TimeOrder.h"

#include <algorithm>

void TimeOrder::Add(RecordedItem item, uint64_t nowNs) {
    uint64_t time = std::min(item.event.timestampNs, nowNs);
    if (windowNs_ == 0) {
        // Arrival order: every item is due at once, and the map keeps them by arrival.
        time = 0;
    }
    held_.emplace(std::make_pair(time, arrivals_++), std::move(item));
}

std::vector<RecordedItem> TimeOrder::TakeReady(uint64_t nowNs) {
    std::vector<RecordedItem> ready;
    while (!held_.empty() && held_.begin()->first.first + windowNs_ <= nowNs) {
        ready.push_back(std::move(held_.begin()->second));
        held_.erase(held_.begin());
    }
    return ready;
}

std::vector<RecordedItem> TimeOrder::TakeAll() {
    std::vector<RecordedItem> all;
    for (auto& held : held_) all.push_back(std::move(held.second));
    held_.clear();
    return all;
}

uint64_t TimeOrder::NextDueNs() const { return held_.empty() ? 0 : held_.begin()->first.first + windowNs_; }
