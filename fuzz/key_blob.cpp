// CNG RSA public key blobs, imported and used to check a PSS signature over a fixed digest.
// Input: the blob, then the signature in its last 256 bytes when the input is long enough.
#include <vector>

#include "fuzzer.h"
#include "pal/bcrypt.h"
#include "pal/windows.h"

namespace {
BCRYPT_ALG_HANDLE algorithm = nullptr;
constexpr size_t kSignatureBytes = 256;
}  // namespace

int FuzzerInitialize(int*, char***) {
    return NT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_RSA_ALGORITHM, MS_PRIMITIVE_PROVIDER, 0)) ? 0 : 1;
}

int FuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t blobSize = size > kSignatureBytes * 2 ? size - kSignatureBytes : size;
    std::vector<BYTE> blob(data, data + blobSize);
    std::vector<BYTE> signature(data + blobSize, data + size);
    BCRYPT_KEY_HANDLE key = nullptr;
    if (!NT_SUCCESS(BCryptImportKeyPair(algorithm, nullptr, BCRYPT_RSAPUBLIC_BLOB, &key, blob.data(),
                                        static_cast<ULONG>(blob.size()), 0))) {
        return 0;
    }
    BYTE digest[32] = {1, 2, 3};
    BCRYPT_PSS_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM, 32};
    BCryptVerifySignature(key, &padding, digest, sizeof digest, signature.data(), static_cast<ULONG>(signature.size()),
                          BCRYPT_PAD_PSS);
    BCryptDestroyKey(key);
    return 0;
}
