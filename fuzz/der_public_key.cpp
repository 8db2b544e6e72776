// DER public keys (SubjectPublicKeyInfo with an RSA key) through the CryptoAPI path the module takes: decode,
// import into a verification context, export as a key blob.
#include <vector>

#include "fuzzer.h"
#include "pal/windows.h"
#include "pal/wincrypt.h"

namespace {
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
}  // namespace

int FuzzerInitialize(int*, char***) { return 0; }

int FuzzerTestOneInput(const uint8_t* data, size_t size) {
    DWORD infoSize = 0;
    if (!CryptDecodeObjectEx(kEncoding, X509_PUBLIC_KEY_INFO, data, static_cast<DWORD>(size), 0, nullptr, nullptr,
                             &infoSize)) {
        return 0;
    }
    std::vector<uint64_t> info((infoSize + 7) / 8);
    if (!CryptDecodeObjectEx(kEncoding, X509_PUBLIC_KEY_INFO, data, static_cast<DWORD>(size), 0, nullptr, info.data(),
                             &infoSize)) {
        return 0;
    }
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return 0;
    HCRYPTKEY key = 0;
    if (CryptImportPublicKeyInfo(provider, kEncoding, reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(info.data()), &key)) {
        DWORD blobSize = 0;
        if (CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &blobSize)) {
            std::vector<BYTE> blob(blobSize);
            CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &blobSize);
        }
        CryptDestroyKey(key);
    }
    CryptReleaseContext(provider, 0);
    return 0;
}
