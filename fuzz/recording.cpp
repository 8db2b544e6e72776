// Recordings that agent-trace --read prints: a file from anywhere, read item by item and each event decoded as
// the printers decode it. Besides memory errors it checks that what the reader hands on stays within the
// format's bounds.
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "TraceRecording.h"
#include "fuzzer.h"
#include "pal/host/tracelogging.h"

int FuzzerInitialize(int*, char***) { return 0; }

int FuzzerTestOneInput(const uint8_t* data, size_t size) {
    int file = memfd_create("fuzz-recording", MFD_CLOEXEC);
    if (file < 0) abort();
    for (size_t written = 0; written < size;) {
        ssize_t put = write(file, data + written, size - written);
        if (put <= 0) abort();
        written += static_cast<size_t>(put);
    }
    {
        RecordingReader reader;
        std::string error;
        if (reader.Open("/proc/self/fd/" + std::to_string(file), &error)) {
            RecordedItem item;
            while (reader.Next(&item, &error)) {
                if (item.kind != RecordedItem::Kind::Event) continue;
                if (item.event.data.size() > 128) abort();
                for (const pal::TraceEventData& block : item.event.data) {
                    if (block.bytes.size() > (1u << 20)) abort();
                }
                pal::DecodedEvent decoded;
                pal::DecodeTraceLoggingEvent(item.event, &decoded, &error);
                error.clear();
            }
        }
    }
    close(file);
    return 0;
}
