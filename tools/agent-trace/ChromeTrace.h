// A trace in the Trace Event Format (JSON) that Perfetto's and Chromium's trace viewers open: every event an
// instant on the track of its process and thread, named by its text, so that a timeline shows what happened where.
// The file is written in short batches and is a whole JSON array after each one, so a kill leaves it readable.
#pragma once

#include <stdint.h>

#include <set>
#include <string>
#include <utility>

class ChromeTraceWriter {
public:
    ~ChromeTraceWriter();
    bool Open(const std::string& path, std::string* error);
    // The names of the tracks of a process and of a thread, until they are first used; empty: "process PID".
    struct TrackNames {
        std::string process;
        std::string thread;
    };
    // One event: `name` its text, `categories` the provider and the level, `arguments` its fields as a JSON object.
    void Event(const std::string& name, const std::string& categories, uint64_t timestampNs, uint32_t processId,
               uint32_t threadId, const std::string& arguments, const TrackNames& tracks);
    // A gap of `lost` dropped events, shown across every track.
    void Lost(uint64_t lost, uint64_t timestampNs);
    bool HasPending() const { return !pending_.empty(); }
    // Writes the batch, and the array's end after it; false with a message in `error` when it failed.
    bool Flush(std::string* error);
    // Flushes and closes; false when anything written was lost.
    bool Close(std::string* error);

private:
    void Add(const std::string& object);

    int fd_ = -1;
    std::string path_;
    uint64_t eventsEnd_ = 0;  // where the array's end lies, which the next batch overwrites
    bool empty_ = true;
    std::string pending_;
    std::set<uint32_t> namedProcesses_;
    std::set<std::pair<uint32_t, uint32_t>> namedThreads_;
};
