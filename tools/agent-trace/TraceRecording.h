// Recordings of a trace session: the raw events and the lost-event gaps, in the order they arrived, so that a
// later run can print them again through the same printers.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "pal/host/tracesession.h"

// One item of a recording: an event, or a gap where `lost` events were dropped.
struct RecordedItem {
    enum class Kind { Event, Lost } kind = Kind::Event;
    pal::TraceEventRecord event;
    uint64_t lost = 0;
};

class RecordingWriter {
public:
    ~RecordingWriter();
    // Creates (or truncates) `path` and writes the file header. False with a message in `error`.
    bool Open(const std::string& path, std::string* error);
    bool Write(const RecordedItem& item, std::string* error);
    // Flushes and closes; false when anything written was lost.
    bool Close(std::string* error);

private:
    FILE* file_ = nullptr;
    std::string path_;
};

class RecordingReader {
public:
    ~RecordingReader();
    // Opens `path` ("-" for standard input) and checks the file header.
    bool Open(const std::string& path, std::string* error);
    // The next item; false at the end of the recording, or with a message in `error` when it is damaged.
    bool Next(RecordedItem* item, std::string* error);

private:
    FILE* file_ = nullptr;
    std::string path_;
    bool withUser_ = false;  // the recording's events carry their writer's user
};
