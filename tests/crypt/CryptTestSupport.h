// Shared pieces of the crypt tests: an OpenSSL RSA key, PSS signatures, blobs, and private key stores.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ScratchDirectory.h"
#include "pal/windows.h"

namespace crypt_test {

using Bytes = std::vector<uint8_t>;

// One RSA-2048 key with exponent 65537 for the whole test program; generating keys is slow.
EVP_PKEY* TestKey();
// The key's SubjectPublicKeyInfo in DER, as i2d_PUBKEY writes it.
Bytes SubjectPublicKeyInfo(EVP_PKEY* key);
// The modulus magnitude, most significant byte first.
Bytes ModulusBigEndian(EVP_PKEY* key);
Bytes Sha256(const Bytes& data);
// An RSASSA-PSS signature (SHA-256, MGF1 with SHA-256) over a digest; `saltLength` may be an OpenSSL
// special value such as RSA_PSS_SALTLEN_MAX.
Bytes SignPss(EVP_PKEY* key, const Bytes& digest, int saltLength);
// A CNG RSA public blob from a CryptoAPI PUBLICKEYBLOB, as the module builds one.
Bytes RsaPublicBlobFromCapi(const Bytes& capiBlob);
// A CNG RSA public blob straight from the key.
Bytes RsaPublicBlob(EVP_PKEY* key);

Bytes Concat(std::initializer_list<Bytes> parts);
// A DER element with a definite, minimal length.
Bytes Tlv(uint8_t tag, const Bytes& content);
// An rsaEncryption SubjectPublicKeyInfo around the given INTEGER contents (two's complement, big-endian);
// `trailing` follows the RSAPublicKey sequence inside the bit string.
Bytes RsaSubjectPublicKeyInfo(const Bytes& modulus, const Bytes& exponent, const Bytes& trailing = {});

// Decodes `der` into a block of exactly the size the query gives.
Bytes DecodePublicKeyInfo(const Bytes& der);

// Each test gets its own user and machine key stores under a fresh temporary directory.
class KeyStoreFixture : public ::testing::Test {
protected:
    void SetUp() override;

    ScratchDirectory root_{"crypt-test"};
    const std::string userStore_ = root_ / "user";
    const std::string machineStore_ = root_ / "machine";
    ScopedSetting userSetting_{"PAL_USER_KEYSTORE", userStore_};
    ScopedSetting machineSetting_{"PAL_MACHINE_KEYSTORE", machineStore_};
};

}  // namespace crypt_test
