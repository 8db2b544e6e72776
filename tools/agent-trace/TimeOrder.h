// Events of several providers put back in time order. Each provider's events arrive in the order they were
// written, but the session reads one provider's ring after another, so a stream of arrivals can go back in time.
// Holding every item for a short window, and letting out first the earliest held, merges them by timestamp.
#pragma once

#include <stdint.h>

#include <map>
#include <utility>
#include <vector>

#include "TraceRecording.h"

class TimeOrder {
public:
    // `windowNs` 0 keeps the order of arrival.
    explicit TimeOrder(uint64_t windowNs) : windowNs_(windowNs) {}

    // Holds `item`, which arrived at `nowNs` (wall clock, as event timestamps are). A gap of lost events takes the
    // time of the event it stands before, and goes first.
    void Add(RecordedItem item, uint64_t nowNs);
    // The items whose window has passed at `nowNs`, in time order.
    std::vector<RecordedItem> TakeReady(uint64_t nowNs);
    // Every item still held, in time order.
    std::vector<RecordedItem> TakeAll();
    // When the next held item is due: 0 when none is held.
    uint64_t NextDueNs() const;

private:
    uint64_t windowNs_;
    uint64_t arrivals_ = 0;
    // By time, then by arrival; the time is never later than the arrival, so that a writer whose clock runs ahead
    // cannot hold its events back.
    std::map<std::pair<uint64_t, uint64_t>, RecordedItem> held_;
};
