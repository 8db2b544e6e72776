// The service's device registry file.
#include <stdlib.h>

#include "DeviceRegistry.h"
#include "fuzzer.h"

int FuzzerInitialize(int*, char***) { return 0; }

int FuzzerTestOneInput(const uint8_t* data, size_t size) {
    DeviceRegistry registry;
    std::string error;
    bool loaded = DeviceRegistry::Parse(std::string(reinterpret_cast<const char*>(data), size), "fuzz", &registry, &error);
    if (!loaded && error.empty()) abort();
    int32_t status;
    registry.FindStatus(0, &status);
    registry.HasIdentifier(u"");
    return 0;
}
