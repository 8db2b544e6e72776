// Detached signatures and digests as a host hands them to the module's export.
// Input: the key index byte (signed), a 16-bit little-endian signature length, the signature, then the digest.
#include "fuzzer.h"
#include "module_exports.h"

namespace {
ModuleExports exports;
}  // namespace

int FuzzerInitialize(int*, char***) { return LoadModuleExports(&exports) ? 0 : 1; }

int FuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    int keyIndex = static_cast<int8_t>(data[0]);
    size_t signatureLength = data[1] | data[2] << 8;
    data += 3;
    size -= 3;
    if (signatureLength > size) signatureLength = size;
    exports.sigVerification(data, static_cast<DWORD>(signatureLength), data + signatureLength,
                            static_cast<DWORD>(size - signatureLength), keyIndex);
    return 0;
}
