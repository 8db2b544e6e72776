// Self-describing events in the consumer: provider traits, event metadata and payload from any provider, decoded
// and printed as agent-trace prints them. Besides memory errors it checks the output: a text line is printable
// ASCII, a JSON line strictly valid UTF-8 without control characters, and neither holds a line break.
//
// Input: a 16-bit little-endian length and the traits, a 16-bit length and the metadata, then the payload.
// A traits length of 0xFFFF means the event carries none.
#include <stdlib.h>

#include <string>

#include "Escaping.h"
#include "fuzzer.h"
#include "pal/host/tracelogging.h"

namespace {

bool TakeBlock(const uint8_t** data, size_t* size, std::vector<BYTE>* block, bool* absent) {
    if (*size < 2) return false;
    size_t length = (*data)[0] | (*data)[1] << 8;
    *data += 2;
    *size -= 2;
    *absent = length == 0xFFFF;
    if (*absent) return true;
    if (length > *size) length = *size;
    block->assign(*data, *data + length);
    *data += length;
    *size -= length;
    return true;
}

// Written out here, not borrowed from the code under test.
bool StrictUtf8WithoutControls(const std::string& line) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
    for (size_t i = 0; i < line.size();) {
        unsigned char c = bytes[i];
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F) return false;
            ++i;
            continue;
        }
        size_t length = c >= 0xF8 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        if (length == 0 || i + length > line.size()) return false;
        uint32_t point = c & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            point = point << 6 | (bytes[i + k] & 0x3F);
        }
        const uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
        if (point >= 0x80 && point <= 0x9F) return false;
        i += length;
    }
    return true;
}

bool PrintableAscii(const std::string& line) {
    for (unsigned char c : line) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

}  // namespace

int FuzzerInitialize(int*, char***) { return 0; }

int FuzzerTestOneInput(const uint8_t* data, size_t size) {
    pal::TraceEventRecord event;
    std::vector<BYTE> traits, metadata;
    bool noTraits = false, noMetadata = false;
    if (!TakeBlock(&data, &size, &traits, &noTraits) || !TakeBlock(&data, &size, &metadata, &noMetadata)) return 0;
    if (!noTraits) event.data.push_back({EVENT_DATA_DESCRIPTOR_TYPE_PROVIDER_METADATA, traits});
    if (!noMetadata) event.data.push_back({EVENT_DATA_DESCRIPTOR_TYPE_EVENT_METADATA, metadata});
    event.data.push_back({EVENT_DATA_DESCRIPTOR_TYPE_NONE, std::vector<BYTE>(data, data + size)});

    pal::DecodedEvent decoded;
    std::string error;
    std::string text, json;
    if (pal::DecodeTraceLoggingEvent(event, &decoded, &error)) {
        text = TextWord(decoded.providerName) + " " + TextWord(decoded.eventName);
        json = "{\"provider\":" + JsonQuoted(decoded.providerName) + ",\"event\":" + JsonQuoted(decoded.eventName) +
               ",\"fields\":{";
        for (const pal::DecodedField& field : decoded.fields) {
            text += " " + TextWord(field.name) + "=" + TextQuoted(field.value);
            json += JsonQuoted(field.name) + ":" + JsonQuoted(field.value) + ",";
        }
        json += "}}";
    } else {
        if (error.empty()) abort();
        text = "(undecoded) error=" + TextQuoted(error);
        json = "{\"error\":" + JsonQuoted(error) + "}";
    }
    if (!PrintableAscii(text) || !StrictUtf8WithoutControls(json)) abort();
    return 0;
}
