// Signed index files, through the module's export that verifies one on disk.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "fuzzer.h"
#include "module_exports.h"

namespace {
ModuleExports exports;
std::u16string path;
}  // namespace

int FuzzerInitialize(int*, char***) {
    char name[] = "/tmp/agent-fuzz-index-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return 1;
    close(fd);
    for (const char* c = name; *c != '\0'; ++c) path.push_back(static_cast<char16_t>(*c));
    return LoadModuleExports(&exports) ? 0 : 1;
}

int FuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string narrow(path.begin(), path.end());
    int fd = open(narrow.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return 0;
    bool written = write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    if (written) exports.indexFileVerification(reinterpret_cast<LPCWSTR>(path.c_str()));
    return 0;
}
