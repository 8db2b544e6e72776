// Strict DER reading of a SubjectPublicKeyInfo and of the PKCS #1 RSAPublicKey inside it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "pal/winbase.h"

namespace pal::der {

// Points into the encoded bytes; nothing is copied except the object identifier's dotted text.
struct PublicKeyInfo {
    std::string algorithmOid;
    const uint8_t* parameters = nullptr;  // the whole encoded parameters element, or null when absent
    size_t parametersSize = 0;
    const uint8_t* publicKey = nullptr;  // the bit string's bytes, without the unused-bits count
    size_t publicKeySize = 0;
    unsigned unusedBits = 0;
};

// Magnitudes, most significant byte first, without a sign byte; both are positive.
struct RsaPublicKey {
    const uint8_t* modulus = nullptr;
    size_t modulusSize = 0;
    const uint8_t* exponent = nullptr;
    size_t exponentSize = 0;
};

// Results are S_OK or a CRYPT_E_ASN1_* code: BER forms that DER forbids (indefinite or non-minimal lengths,
// non-minimal integers, set padding bits) give CRYPT_E_ASN1_RULE, bytes after the structure CRYPT_E_ASN1_NOEOD.
HRESULT ReadSubjectPublicKeyInfo(const uint8_t* data, size_t size, PublicKeyInfo* info);
// A well-formed sequence whose integers are not positive gives NTE_BAD_DATA.
HRESULT ReadRsaPublicKey(const uint8_t* data, size_t size, RsaPublicKey* key);

}  // namespace pal::der
