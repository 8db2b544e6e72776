// Decoding of self-describing (TraceLogging) events from the metadata they carry.
#pragma once

#include <string>
#include <vector>

#include "pal/host/tracesession.h"

namespace pal {

// Every name and string value is valid UTF-8: invalid sequences arrive as U+FFFD.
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

// Reads one strict UTF-8 sequence from text[0, size): its code point, with its byte count in `length`; or -1 for an
// overlong form, an encoded surrogate, a value past U+10FFFF, a stray or a cut sequence, with the count of bytes
// that one U+FFFD stands for (the maximal invalid subpart, at least 1).
PAL_API int32_t ReadUtf8(const char* text, size_t size, size_t* length);

}  // namespace pal
