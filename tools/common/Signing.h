// RSASSA-PSS as the module verifies it, and the index file's layout: one definition for the signer, the
// benchmarks and the tests, so that all of them sign what the module checks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <openssl/evp.h>

namespace signing {

constexpr size_t kDigestBytes = 32;  // SHA-256
constexpr size_t kModulusBytes = 256;  // RSA-2048
constexpr size_t kSignatureBytes = 256;
constexpr int kSaltBytes = 8;

// Sets a signing or verifying context to RSASSA-PSS with SHA-256, MGF1 with SHA-256 and `saltLength` bytes of
// salt, or one of OpenSSL's RSA_PSS_SALTLEN_* values.
bool SetPssParameters(EVP_PKEY_CTX* context, int saltLength = kSaltBytes);
// Signs a SHA-256 digest; the signature fills exactly `signatureSize` bytes, the key's size. False, with the
// reason on OpenSSL's error queue, when it cannot.
bool SignDigestPss(EVP_PKEY* key, const unsigned char* digest, unsigned char* signature, size_t signatureSize,
                   int saltLength = kSaltBytes);
// The key's RSA modulus, big-endian, left-padded to `size` bytes; false when the key has none or it does not fit.
bool RsaModulus(EVP_PKEY* key, unsigned char* modulus, size_t size);

}  // namespace signing

namespace index_file {

// The header: the body offset at 16 (16-bit little-endian), the signer's modulus at 32 (big-endian), the
// signature over the SHA-256 digest of the body at 288. The body runs from its offset to the end of the file.
constexpr size_t kBodyOffsetField = 16;
constexpr size_t kModulusField = 32;
constexpr size_t kSignatureField = 288;
constexpr size_t kHeaderBytes = 544;

// Writes the three fields into `header`, which holds at least kHeaderBytes.
void PutHeader(unsigned char* header, uint16_t bodyOffset, const unsigned char (&modulus)[signing::kModulusBytes],
               const unsigned char (&signature)[signing::kSignatureBytes]);
// The same, with the modulus of `key` and its signature over `bodyDigest`; false when the key cannot sign.
bool SignHeader(EVP_PKEY* key, const unsigned char* bodyDigest, uint16_t bodyOffset, unsigned char* header);

}  // namespace index_file
