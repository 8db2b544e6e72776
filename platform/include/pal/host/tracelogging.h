// Decoding of self-describing (TraceLogging) events from the metadata they carry.
#pragma once

#include <string>
#include <vector>

#include "pal/host/tracesession.h"

namespace pal {

struct DecodedField {
    std::string name;
    UCHAR inType = 0;
    UCHAR outType = 0;
    std::string value;  // UTF-8 text for strings, decimal or 0x hexadecimal for numbers
};

struct DecodedEvent {
    std::string providerName;
    std::string eventName;
    std::vector<DecodedField> fields;
};

// Reads the provider traits, the event metadata and the payload of `event`. False, with a message in
// `error`, when the metadata or the payload is malformed or uses a type this decoder does not know.
PAL_API bool DecodeTraceLoggingEvent(const TraceEventRecord& event, DecodedEvent* decoded, std::string* error);

}  // namespace pal
