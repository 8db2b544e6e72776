// CryptImportPublicKeyInfo and CryptExportKey: RSA public keys in and the documented PUBLICKEYBLOB out.
#include <string.h>

#include "CryptTestSupport.h"

namespace crypt_test {
namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

uint32_t LittleEndian32(const uint8_t* at) {
    return at[0] | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

class KeyExport : public KeyStoreFixture {
protected:
    void SetUp() override {
        KeyStoreFixture::SetUp();
        ASSERT_TRUE(CryptAcquireContextW(&provider_, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    }
    void TearDown() override {
        EXPECT_TRUE(CryptReleaseContext(provider_, 0));
        KeyStoreFixture::TearDown();
    }

    // Imports the decoded `der`; the result is ERROR_SUCCESS or the import's last error.
    DWORD Import(const Bytes& der, HCRYPTKEY* key) {
        Bytes block = DecodePublicKeyInfo(der);
        SetLastError(0);
        auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
        return CryptImportPublicKeyInfo(provider_, kEncoding, info, key) ? ERROR_SUCCESS : GetLastError();
    }

    Bytes Export(HCRYPTKEY key) {
        DWORD size = 0;
        EXPECT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &size));
        Bytes blob(size);
        EXPECT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &size));
        EXPECT_EQ(size, blob.size());
        return blob;
    }

    HCRYPTPROV provider_ = 0;
};

TEST_F(KeyExport, ExportGivesTheDocumentedPublicKeyBlob) {
    HCRYPTKEY key = 0;
    ASSERT_EQ(Import(SubjectPublicKeyInfo(TestKey()), &key), ERROR_SUCCESS);
    Bytes blob = Export(key);
    ASSERT_EQ(blob.size(), 8u + 12u + 256u);
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 8), (Bytes{0x06, 0x02, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00}));
    EXPECT_EQ(memcmp(&blob[8], "RSA1", 4), 0);
    EXPECT_EQ(LittleEndian32(&blob[12]), 2048u);
    EXPECT_EQ(LittleEndian32(&blob[16]), 65537u);
    Bytes modulus = ModulusBigEndian(TestKey());
    EXPECT_EQ(Bytes(blob.begin() + 20, blob.end()), Bytes(modulus.rbegin(), modulus.rend()))
        << "least significant byte first";
    EXPECT_TRUE(CryptDestroyKey(key));
}

TEST_F(KeyExport, OddBitLengthsAndSmallExponentsKeepTheirSize) {
    // 2047 bits: the top byte is 0x7F, and the modulus still takes 256 bytes.
    Bytes modulus(256, 0xFF);
    modulus[0] = 0x7F;
    HCRYPTKEY key = 0;
    ASSERT_EQ(Import(RsaSubjectPublicKeyInfo(modulus, {0x03}), &key), ERROR_SUCCESS);
    Bytes blob = Export(key);
    ASSERT_EQ(blob.size(), 20u + 256u);
    EXPECT_EQ(LittleEndian32(&blob[12]), 2047u);
    EXPECT_EQ(LittleEndian32(&blob[16]), 3u);
    EXPECT_EQ(blob.back(), 0x7F);
    EXPECT_TRUE(CryptDestroyKey(key));
}

TEST_F(KeyExport, ShortBlockGivesMoreDataAndTheNeededSize) {
    HCRYPTKEY key = 0;
    ASSERT_EQ(Import(SubjectPublicKeyInfo(TestKey()), &key), ERROR_SUCCESS);
    Bytes blob(276, 0xCC);
    DWORD size = 275;
    EXPECT_FALSE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(size, 276u);
    EXPECT_EQ(blob, Bytes(276, 0xCC));
    EXPECT_TRUE(CryptDestroyKey(key));
}

TEST_F(KeyExport, ExportRefusesOtherBlobsFlagsAndKeys) {
    HCRYPTKEY key = 0;
    ASSERT_EQ(Import(SubjectPublicKeyInfo(TestKey()), &key), ERROR_SUCCESS);
    DWORD size = 0;
    struct Case {
        const char* name;
        HCRYPTKEY key;
        HCRYPTKEY exchangeKey;
        DWORD blobType;
        DWORD flags;
        DWORD* size;
        DWORD error;
    } cases[] = {
        {"exchange key", key, key, PUBLICKEYBLOB, 0, &size, static_cast<DWORD>(NTE_BAD_KEY)},
        {"private key blob", key, 0, 0x7, 0, &size, static_cast<DWORD>(NTE_BAD_TYPE)},
        {"flags", key, 0, PUBLICKEYBLOB, 0x40, &size, static_cast<DWORD>(NTE_BAD_FLAGS)},
        {"no size", key, 0, PUBLICKEYBLOB, 0, nullptr, ERROR_INVALID_PARAMETER},
        {"provider handle as key", provider_, 0, PUBLICKEYBLOB, 0, &size, static_cast<DWORD>(NTE_BAD_KEY)},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(CryptExportKey(c.key, c.exchangeKey, c.blobType, c.flags, nullptr, c.size)) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    EXPECT_TRUE(CryptDestroyKey(key));
    EXPECT_FALSE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &size)) << "destroyed key";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEY));
    EXPECT_FALSE(CryptDestroyKey(key));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEY));
}

// A new key often lands where a destroyed one lived; its handle must not bring the old one back to life.
TEST_F(KeyExport, DestroyedKeysHandleStaysInvalidAfterNewImports) {
    HCRYPTKEY destroyed = 0;
    ASSERT_EQ(Import(SubjectPublicKeyInfo(TestKey()), &destroyed), ERROR_SUCCESS);
    ASSERT_TRUE(CryptDestroyKey(destroyed));
    std::vector<HCRYPTKEY> fresh(8);
    for (size_t i = 0; i < fresh.size(); ++i) {
        ASSERT_EQ(Import(SubjectPublicKeyInfo(TestKey()), &fresh[i]), ERROR_SUCCESS);
        EXPECT_NE(fresh[i], destroyed) << "import " << i;
        DWORD size = 0;
        SetLastError(0);
        EXPECT_FALSE(CryptExportKey(destroyed, 0, PUBLICKEYBLOB, 0, nullptr, &size)) << "import " << i;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEY)) << "import " << i;
        EXPECT_FALSE(CryptDestroyKey(destroyed)) << "import " << i;
    }
    for (HCRYPTKEY key : fresh) {
        EXPECT_EQ(Export(key).size(), 8u + 12u + 256u) << "the new keys outlive the stale handle's destruction";
        EXPECT_TRUE(CryptDestroyKey(key));
    }
}

TEST_F(KeyExport, ImportRefusesKeysItCannotHold) {
    Bytes modulus(256, 0xC5);
    Bytes positiveModulus = Concat({{0x00}, modulus});
    Bytes otherAlgorithm = SubjectPublicKeyInfo(TestKey());
    otherAlgorithm[16] = 0x02;  // 1.2.840.113549.1.1.2
    struct Case {
        const char* name;
        Bytes der;
        DWORD error;
    } cases[] = {
        {"other algorithm", otherAlgorithm, static_cast<DWORD>(NTE_BAD_ALGID)},
        {"exponent wider than 32 bits", RsaSubjectPublicKeyInfo(positiveModulus, {0x01, 0x00, 0x00, 0x00, 0x01}),
         static_cast<DWORD>(NTE_BAD_DATA)},
        {"negative modulus", RsaSubjectPublicKeyInfo(modulus, {0x03}), static_cast<DWORD>(NTE_BAD_DATA)},
        {"zero exponent", RsaSubjectPublicKeyInfo(positiveModulus, {0x00}), static_cast<DWORD>(NTE_BAD_DATA)},
        {"modulus above 16384 bits", RsaSubjectPublicKeyInfo(Concat({{0x01}, Bytes(2048, 0)}), {0x03}),
         static_cast<DWORD>(NTE_BAD_DATA)},
        {"non-minimal integer", RsaSubjectPublicKeyInfo(Concat({{0x00}, positiveModulus}), {0x03}),
         static_cast<DWORD>(CRYPT_E_ASN1_RULE)},
        {"bytes after the key sequence", RsaSubjectPublicKeyInfo(positiveModulus, {0x03}, {0x00}),
         static_cast<DWORD>(CRYPT_E_ASN1_NOEOD)},
    };
    for (const Case& c : cases) {
        HCRYPTKEY key = 0;
        EXPECT_EQ(Import(c.der, &key), c.error) << c.name;
    }
}

TEST_F(KeyExport, ImportRefusesStaleContextsAndOtherEncodings) {
    Bytes block = DecodePublicKeyInfo(SubjectPublicKeyInfo(TestKey()));
    auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
    HCRYPTKEY key = 0;
    HCRYPTPROV released = 0;
    ASSERT_TRUE(CryptAcquireContextW(&released, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    ASSERT_TRUE(CryptReleaseContext(released, 0));
    EXPECT_FALSE(CryptImportPublicKeyInfo(released, kEncoding, info, &key));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_UID));
    EXPECT_FALSE(CryptImportPublicKeyInfo(provider_, 0x2, info, &key));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(CryptImportPublicKeyInfo(provider_, kEncoding, nullptr, &key));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    info->PublicKey.cUnusedBits = 1;
    EXPECT_FALSE(CryptImportPublicKeyInfo(provider_, kEncoding, info, &key));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_DATA));
}

TEST_F(KeyExport, KeyFromAContainerOutlivesItsContext) {
    HCRYPTPROV container = 0;
    ASSERT_TRUE(CryptAcquireContextW(&container, nullptr, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    Bytes block = DecodePublicKeyInfo(SubjectPublicKeyInfo(TestKey()));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptImportPublicKeyInfo(container, kEncoding, reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data()),
                                         &key));
    ASSERT_TRUE(CryptReleaseContext(container, 0));
    EXPECT_EQ(Export(key).size(), 276u);
    EXPECT_TRUE(CryptDestroyKey(key));
}

}  // namespace
}  // namespace crypt_test
