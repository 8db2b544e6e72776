// Keys, signatures and blobs made with OpenSSL, and private key stores, for the crypt tests.
#include "CryptTestSupport.h"

#include <openssl/x509.h>

#include "Signing.h"

namespace crypt_test {

EVP_PKEY* TestKey() {
    static EVP_PKEY* key = EVP_RSA_gen(2048);
    return key;
}

Bytes SubjectPublicKeyInfo(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    int size = i2d_PUBKEY(key, &der);
    EXPECT_GT(size, 0);
    Bytes result(der, der + (size > 0 ? size : 0));
    OPENSSL_free(der);
    return result;
}

Bytes ModulusBigEndian(EVP_PKEY* key) {
    Bytes result(EVP_PKEY_get_size(key));
    EXPECT_TRUE(signing::RsaModulus(key, result.data(), result.size()));
    return result;
}

Bytes Sha256(const Bytes& data) {
    Bytes digest(32);
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr), 1);
    return digest;
}

Bytes SignPss(EVP_PKEY* key, const Bytes& digest, int saltLength) {
    Bytes signature(EVP_PKEY_get_size(key));
    if (!signing::SignDigestPss(key, digest.data(), signature.data(), signature.size(), saltLength)) signature.clear();
    EXPECT_EQ(signature.size(), 256u) << "signing with salt length " << saltLength;
    return signature;
}

namespace {
uint32_t LittleEndian32(const uint8_t* at) {
    return at[0] | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

void PutLittleEndian32(Bytes* blob, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) (*blob)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

Bytes CngBlob(uint32_t bitLength, const Bytes& exponent, const Bytes& modulus) {
    Bytes blob(24);
    PutLittleEndian32(&blob, 0, BCRYPT_RSAPUBLIC_MAGIC);
    PutLittleEndian32(&blob, 4, bitLength);
    PutLittleEndian32(&blob, 8, static_cast<uint32_t>(exponent.size()));
    PutLittleEndian32(&blob, 12, static_cast<uint32_t>(modulus.size()));
    blob.insert(blob.end(), exponent.begin(), exponent.end());
    blob.insert(blob.end(), modulus.begin(), modulus.end());
    return blob;
}
}  // namespace

Bytes RsaPublicBlobFromCapi(const Bytes& capiBlob) {
    uint32_t bitLength = LittleEndian32(&capiBlob[12]);
    uint32_t exponent = LittleEndian32(&capiBlob[16]);
    size_t exponentSize = exponent & 0xFF000000 ? 4 : exponent & 0xFF0000 ? 3 : exponent & 0xFF00 ? 2 : 1;
    Bytes exponentBytes;
    for (size_t i = exponentSize; i-- > 0;) exponentBytes.push_back(static_cast<uint8_t>(exponent >> (8 * i)));
    size_t modulusSize = (bitLength + 7) / 8;
    Bytes modulus(capiBlob.rbegin(), capiBlob.rbegin() + modulusSize);
    return CngBlob(bitLength, exponentBytes, modulus);
}

Bytes RsaPublicBlob(EVP_PKEY* key) {
    return CngBlob(static_cast<uint32_t>(EVP_PKEY_get_bits(key)), Bytes{0x01, 0x00, 0x01}, ModulusBigEndian(key));
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes Tlv(uint8_t tag, const Bytes& content) {
    Bytes element{tag};
    size_t size = content.size();
    if (size < 0x80) {
        element.push_back(static_cast<uint8_t>(size));
    } else if (size < 0x100) {
        element.insert(element.end(), {0x81, static_cast<uint8_t>(size)});
    } else {
        element.insert(element.end(), {0x82, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
    }
    return Concat({element, content});
}

Bytes RsaSubjectPublicKeyInfo(const Bytes& modulus, const Bytes& exponent, const Bytes& trailing) {
    Bytes rsaEncryption = Tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01});
    Bytes algorithm = Tlv(0x30, Concat({rsaEncryption, {0x05, 0x00}}));
    Bytes key = Tlv(0x30, Concat({Tlv(0x02, modulus), Tlv(0x02, exponent)}));
    return Tlv(0x30, Concat({algorithm, Tlv(0x03, Concat({{0x00}, key, trailing}))}));
}

Bytes DecodePublicKeyInfo(const Bytes& der) {
    DWORD size = 0;
    EXPECT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, X509_PUBLIC_KEY_INFO, der.data(),
                                    static_cast<DWORD>(der.size()), 0, nullptr, nullptr, &size));
    Bytes block(size);
    EXPECT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, X509_PUBLIC_KEY_INFO, der.data(),
                                    static_cast<DWORD>(der.size()), 0, nullptr, block.data(), &size));
    return block;
}

void KeyStoreFixture::SetUp() {
    root_.MakeDirectory("user");
    root_.MakeDirectory("machine");
    ASSERT_FALSE(HasFailure());
}

}  // namespace crypt_test
