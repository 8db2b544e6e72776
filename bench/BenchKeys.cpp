// The test keys and RSASSA-PSS with OpenSSL: index files and signatures for the module, and the baseline's verify.
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "Benchmarks.h"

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

bool ModulusOf(EVP_PKEY* key, unsigned char* modulus) {
    BIGNUM* n = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return false;
    bool ok = BN_bn2binpad(n, modulus, 256) == 256;
    BN_free(n);
    return ok;
}

namespace {

bool SetPssParameters(EVP_PKEY_CTX* context) {
    return EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(context, 8) == 1 &&
           EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(context, EVP_sha256()) == 1;
}

}  // namespace

bool SignDigestPss(EVP_PKEY* key, const unsigned char* digest, unsigned char* signature, std::string* error) {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    size_t size = 256;
    bool ok = context != nullptr && EVP_PKEY_sign_init(context) == 1 && SetPssParameters(context) &&
              EVP_PKEY_sign(context, signature, &size, digest, 32) == 1 && size == 256;
    EVP_PKEY_CTX_free(context);
    if (!ok) *error = "cannot sign with the test key";
    return ok;
}

bool InitVerifyPss(EVP_PKEY_CTX* context) { return EVP_PKEY_verify_init(context) == 1 && SetPssParameters(context); }
