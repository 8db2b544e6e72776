// Recordings of a trace session: the raw events and the lost-event gaps, so that a later run can print them again
// through the same printers. A recording is written in short batches, each with one write, and every item is
// whole on its own: a recording whose writer was killed reads up to its last complete item.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "pal/host/tracesession.h"

// One item of a recording: an event; a gap where `lost` events were dropped; or the name of a process (thread
// id 0) or of a thread, in event.processId and event.threadId, as it was while the process ran.
struct RecordedItem {
    enum class Kind { Event, Lost, Name } kind = Kind::Event;
    pal::TraceEventRecord event;
    uint64_t lost = 0;
    std::string name;
};

class RecordingWriter {
public:
    ~RecordingWriter();
    // Creates (or truncates) `path` and writes the file header. False with a message in `error`.
    bool Open(const std::string& path, std::string* error);
    // Adds the item to the batch that the next Flush writes.
    void Write(const RecordedItem& item);
    bool HasPending() const { return !pending_.empty(); }
    // Writes the batch; false with a message in `error` when it could not be written whole.
    bool Flush(std::string* error);
    // Flushes and closes; false when anything written was lost.
    bool Close(std::string* error);

private:
    int fd_ = -1;
    std::string path_;
    uint64_t size_ = 0;  // written so far
    std::vector<unsigned char> pending_;
};

class RecordingReader {
public:
    ~RecordingReader();
    // Opens `path` ("-" for standard input) and checks the file header.
    bool Open(const std::string& path, std::string* error);
    // The next item; false at the end of the recording, or with a message in `error` when it is damaged.
    bool Next(RecordedItem* item, std::string* error);
    // After the end: whether the recording ended without its writer's end item (the writer was killed), perhaps
    // inside an item, which is then left out.
    bool Cut() const { return cut_; }

private:
    FILE* file_ = nullptr;
    std::string path_;
    char version_ = 0;
    bool ended_ = false;
    bool cut_ = false;
};
