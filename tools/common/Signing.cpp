// RSASSA-PSS as the module verifies it, and the index file's layout.
#include "Signing.h"

#include <string.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "pal/host/openssl_pointers.h"

namespace signing {

bool SetPssParameters(EVP_PKEY_CTX* context, int saltLength) {
    return EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PSS_PADDING) > 0 &&
           EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()) > 0 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(context, EVP_sha256()) > 0 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(context, saltLength) > 0;
}

bool SignDigestPss(EVP_PKEY* key, const unsigned char* digest, unsigned char* signature, size_t signatureSize,
                   int saltLength) {
    pal::PkeyContextPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    size_t length = signatureSize;
    return context != nullptr && EVP_PKEY_sign_init(context.get()) > 0 &&
           SetPssParameters(context.get(), saltLength) &&
           EVP_PKEY_sign(context.get(), signature, &length, digest, kDigestBytes) > 0 && length == signatureSize;
}

bool RsaModulus(EVP_PKEY* key, unsigned char* modulus, size_t size) {
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &number) <= 0) return false;
    pal::BignumPtr owned(number);
    return BN_bn2binpad(number, modulus, static_cast<int>(size)) == static_cast<int>(size);
}

}  // namespace signing

namespace index_file {

void PutHeader(unsigned char* header, uint16_t bodyOffset, const unsigned char (&modulus)[signing::kModulusBytes],
               const unsigned char (&signature)[signing::kSignatureBytes]) {
    header[kBodyOffsetField] = static_cast<unsigned char>(bodyOffset & 0xFF);
    header[kBodyOffsetField + 1] = static_cast<unsigned char>(bodyOffset >> 8);
    memcpy(header + kModulusField, modulus, sizeof modulus);
    memcpy(header + kSignatureField, signature, sizeof signature);
}

bool SignHeader(EVP_PKEY* key, const unsigned char* bodyDigest, uint16_t bodyOffset, unsigned char* header) {
    unsigned char modulus[signing::kModulusBytes];
    unsigned char signature[signing::kSignatureBytes];
    if (!signing::RsaModulus(key, modulus, sizeof modulus) ||
        !signing::SignDigestPss(key, bodyDigest, signature, sizeof signature))
        return false;
    PutHeader(header, bodyOffset, modulus, signature);
    return true;
}

}  // namespace index_file
