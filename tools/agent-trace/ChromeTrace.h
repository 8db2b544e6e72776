// A trace in the Trace Event Format (JSON) that Perfetto's and Chromium's trace viewers open: every event an
// instant on the track of its process and thread, so that a timeline shows what happened where.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

class ChromeTraceWriter {
public:
    ~ChromeTraceWriter();
    bool Open(const std::string& path, std::string* error);
    // One event: `category` is the provider, `arguments` its fields as a JSON object.
    bool Event(const std::string& name, const std::string& category, uint64_t timestampNs, uint32_t processId,
               uint32_t threadId, const std::string& arguments, std::string* error);
    // A gap of `lost` dropped events, shown across every track.
    bool Lost(uint64_t lost, uint64_t timestampNs, std::string* error);
    // Ends the JSON document; false when anything written was lost.
    bool Close(std::string* error);

private:
    bool Put(const std::string& text, std::string* error);

    FILE* file_ = nullptr;
    std::string path_;
    bool first_ = true;
    std::set<uint32_t> namedProcesses_;
    std::set<std::pair<uint32_t, uint32_t>> namedThreads_;
};
