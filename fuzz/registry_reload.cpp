// The device registry as a reload reads it: from its file, through the same reader start-up and SIGHUP use. What
// the file gives must be what its text parses to, and a refusal must say why.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "DeviceRegistry.h"
#include "fuzzer.h"

namespace {
std::string registryPath;
}  // namespace

int FuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/fuzz-registry-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd < 0) return 1;
    close(fd);
    registryPath = pattern;
    atexit([] { unlink(registryPath.c_str()); });
    return 0;
}

int FuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* file = fopen(registryPath.c_str(), "wb");
    if (file == nullptr) abort();
    if (size > 0 && fwrite(data, 1, size, file) != size) abort();
    if (fclose(file) != 0) abort();
    DeviceRegistry loaded;
    std::string loadError;
    const bool fromFile = DeviceRegistry::Load(registryPath, &loaded, &loadError);
    DeviceRegistry parsed;
    std::string parseError;
    const bool fromText =
        DeviceRegistry::Parse(std::string(reinterpret_cast<const char*>(data), size), registryPath, &parsed, &parseError);
    if (fromFile != fromText || loadError != parseError) abort();
    if (fromFile && (loaded.DeviceCount() != parsed.DeviceCount() || loaded.IdentifierCount() != parsed.IdentifierCount())) {
        abort();
    }
    return 0;
}
