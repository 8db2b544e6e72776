// The test keys, and RSASSA-PSS set up for the baseline's verify.
#include <openssl/pem.h>

#include "Benchmarks.h"
#include "Signing.h"

EVP_PKEY* LoadTestKey(const char* path, bool isPrivate, std::string* error) {
    FILE* file = fopen(path, "r");
    if (file == nullptr) {
        *error = std::string("cannot open ") + path;
        return nullptr;
    }
    EVP_PKEY* key = isPrivate ? PEM_read_PrivateKey(file, nullptr, nullptr, nullptr)
                              : PEM_read_PUBKEY(file, nullptr, nullptr, nullptr);
    fclose(file);
    if (key == nullptr) *error = std::string("cannot read the key in ") + path;
    return key;
}

bool InitVerifyPss(EVP_PKEY_CTX* context) {
    return EVP_PKEY_verify_init(context) == 1 && signing::SetPssParameters(context);
}
