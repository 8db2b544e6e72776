// The session control file, which every provider reads and anyone allowed to run a session writes.
#include <stdlib.h>

#include "etw/wire/wire.h"
#include "fuzzer.h"

int FuzzerInitialize(int*, char***) { return 0; }

int FuzzerTestOneInput(const uint8_t* data, size_t size) {
    pal::etw::SessionControl control;
    if (!pal::etw::ParseControl(std::string(reinterpret_cast<const char*>(data), size), &control)) return 0;
    // What was accepted survives being written and read again unchanged.
    pal::etw::SessionControl again;
    const std::string text = pal::etw::FormatControl(control);
    if (!pal::etw::ParseControl(text, &again) || pal::etw::FormatControl(again) != text) abort();
    return 0;
}
