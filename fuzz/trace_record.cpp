// Trace records as a session receives them from any provider: one SOCK_SEQPACKET message each.
#include <stdlib.h>

#include "etw/wire/wire.h"
#include "fuzzer.h"
#include "pal/host/tracesession.h"

int FuzzerInitialize(int*, char***) { return 0; }

int FuzzerTestOneInput(const uint8_t* data, size_t size) {
    pal::TraceEventRecord record;
    if (!pal::etw::ParseWireEvent(data, size, &record)) return 0;
    size_t carried = sizeof(pal::etw::WireEventHeader);
    for (const pal::TraceEventData& item : record.data) carried += sizeof(pal::etw::WireDataHeader) + item.bytes.size();
    if (carried > size || record.data.size() > pal::etw::kMaxDataDescriptors) abort();
    return 0;
}
