// BCryptImportKeyPair of RSA public blobs and BCryptVerifySignature with RSASSA-PSS over SHA-256.
#include <openssl/rsa.h>

#include <atomic>
#include <thread>
#include <vector>

#include "CryptTestSupport.h"

namespace crypt_test {
namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The CryptoAPI blob of the test key, by the same calls the module makes.
Bytes ExportedCapiBlob() {
    Bytes block = DecodePublicKeyInfo(SubjectPublicKeyInfo(TestKey()));
    HCRYPTPROV provider = 0;
    HCRYPTKEY key = 0;
    EXPECT_TRUE(CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    EXPECT_TRUE(CryptImportPublicKeyInfo(provider, kEncoding, reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data()),
                                         &key));
    DWORD size = 0;
    EXPECT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &size));
    Bytes blob(size);
    EXPECT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &size));
    EXPECT_TRUE(CryptDestroyKey(key));
    EXPECT_TRUE(CryptReleaseContext(provider, 0));
    return blob;
}

class PssVerification : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(BCryptOpenAlgorithmProvider(&rsa_, BCRYPT_RSA_ALGORITHM, MS_PRIMITIVE_PROVIDER, 0), STATUS_SUCCESS);
        Bytes blob = RsaPublicBlobFromCapi(ExportedCapiBlob());
        ASSERT_EQ(blob.size(), 283u);
        ASSERT_EQ(blob, RsaPublicBlob(TestKey())) << "the converted blob is the key's own";
        ASSERT_EQ(Import(blob, &key_), STATUS_SUCCESS);
        digest_ = Sha256(Bytes{'i', 'n', 'd', 'e', 'x'});
    }
    void TearDown() override {
        EXPECT_EQ(BCryptDestroyKey(key_), STATUS_SUCCESS);
        EXPECT_EQ(BCryptCloseAlgorithmProvider(rsa_, 0), STATUS_SUCCESS);
    }

    NTSTATUS Import(Bytes blob, BCRYPT_KEY_HANDLE* key) {
        return BCryptImportKeyPair(rsa_, nullptr, BCRYPT_RSAPUBLIC_BLOB, key, blob.data(),
                                   static_cast<ULONG>(blob.size()), 0);
    }

    NTSTATUS Verify(Bytes digest, Bytes signature, ULONG salt, LPCWSTR hashName = BCRYPT_SHA256_ALGORITHM,
                    ULONG flags = BCRYPT_PAD_PSS) {
        BCRYPT_PSS_PADDING_INFO padding{hashName, salt};
        return BCryptVerifySignature(key_, &padding, digest.data(), static_cast<ULONG>(digest.size()),
                                     signature.data(), static_cast<ULONG>(signature.size()), flags);
    }

    BCRYPT_ALG_HANDLE rsa_ = nullptr;
    BCRYPT_KEY_HANDLE key_ = nullptr;
    Bytes digest_;
};

TEST_F(PssVerification, SaltLengthMustBeExactlyTheOneGiven) {
    struct Case {
        const char* name;
        int signedSalt;
        ULONG checkedSalt;
        NTSTATUS status;
    } cases[] = {
        {"salt 8", 8, 8, STATUS_SUCCESS},
        {"salt 0 checked as 8", 0, 8, STATUS_INVALID_SIGNATURE},
        {"salt 20 checked as 8", 20, 8, STATUS_INVALID_SIGNATURE},
        {"salt 32 checked as 8", 32, 8, STATUS_INVALID_SIGNATURE},
        {"largest salt checked as 8", RSA_PSS_SALTLEN_MAX, 8, STATUS_INVALID_SIGNATURE},
        {"salt 8 checked as 0", 8, 0, STATUS_INVALID_SIGNATURE},
        {"salt 0", 0, 0, STATUS_SUCCESS},
        {"salt 20", 20, 20, STATUS_SUCCESS},
        {"largest salt", RSA_PSS_SALTLEN_MAX, 256 - 32 - 2, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Verify(digest_, SignPss(TestKey(), digest_, c.signedSalt), c.checkedSalt), c.status) << c.name;
    }
}

TEST_F(PssVerification, AnyChangedBitFails) {
    Bytes signature = SignPss(TestKey(), digest_, 8);
    ASSERT_EQ(Verify(digest_, signature, 8), STATUS_SUCCESS);
    for (size_t byte : {size_t{0}, size_t{100}, size_t{255}}) {
        Bytes flipped = signature;
        flipped[byte] ^= 0x01;
        EXPECT_EQ(Verify(digest_, flipped, 8), STATUS_INVALID_SIGNATURE) << "signature byte " << byte;
    }
    Bytes otherDigest = digest_;
    otherDigest[31] ^= 0x80;
    EXPECT_EQ(Verify(otherDigest, signature, 8), STATUS_INVALID_SIGNATURE);
    EXPECT_EQ(Verify(digest_, Bytes(256, 0xFF), 8), STATUS_INVALID_SIGNATURE) << "not below the modulus";
    EXPECT_EQ(Verify(digest_, Bytes(256, 0x00), 8), STATUS_INVALID_SIGNATURE);
}

TEST_F(PssVerification, WrongSizesAndSchemesAreInvalidParameters) {
    Bytes signature = SignPss(TestKey(), digest_, 8);
    Bytes digest31(digest_.begin(), digest_.end() - 1);
    Bytes digest33 = Concat({digest_, {0x00}});
    Bytes signature255(signature.begin() + 1, signature.end());
    Bytes signature257 = Concat({{0x00}, signature});
    EXPECT_EQ(Verify(digest31, signature, 8), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Verify(digest33, signature, 8), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Verify(digest_, signature255, 8), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Verify(digest_, signature257, 8), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Verify(digest_, signature, 256 - 32 - 1), STATUS_INVALID_PARAMETER) << "salt cannot fit";
    EXPECT_EQ(Verify(digest_, signature, 8, BCRYPT_SHA256_ALGORITHM, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Verify(digest_, signature, 8, BCRYPT_SHA256_ALGORITHM, 0x2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Verify(digest_, signature, 8, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Verify(digest_, signature, 8, u"SHA1"), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(BCryptVerifySignature(key_, nullptr, digest_.data(), 32, signature.data(), 256, BCRYPT_PAD_PSS),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Verify(digest_, signature, 8), STATUS_SUCCESS) << "the same arguments, right";
}

TEST_F(PssVerification, DestroyedKeyIsAnInvalidHandle) {
    BCRYPT_KEY_HANDLE second = nullptr;
    ASSERT_EQ(Import(RsaPublicBlob(TestKey()), &second), STATUS_SUCCESS);
    ASSERT_EQ(BCryptDestroyKey(second), STATUS_SUCCESS);
    BCRYPT_PSS_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM, 8};
    Bytes signature = SignPss(TestKey(), digest_, 8);
    EXPECT_EQ(BCryptVerifySignature(second, &padding, digest_.data(), 32, signature.data(), 256, BCRYPT_PAD_PSS),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptDestroyKey(second), STATUS_INVALID_HANDLE);
}

// A new key often lands where a destroyed one lived; its handle must not bring the old one back to life.
TEST_F(PssVerification, DestroyedKeysHandleStaysInvalidAfterNewImports) {
    BCRYPT_PSS_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM, 8};
    Bytes signature = SignPss(TestKey(), digest_, 8);
    BCRYPT_KEY_HANDLE destroyed = nullptr;
    ASSERT_EQ(Import(RsaPublicBlob(TestKey()), &destroyed), STATUS_SUCCESS);
    ASSERT_EQ(BCryptDestroyKey(destroyed), STATUS_SUCCESS);
    std::vector<BCRYPT_KEY_HANDLE> fresh(8);
    for (size_t i = 0; i < fresh.size(); ++i) {
        ASSERT_EQ(Import(RsaPublicBlob(TestKey()), &fresh[i]), STATUS_SUCCESS);
        EXPECT_NE(fresh[i], destroyed) << "import " << i;
        EXPECT_EQ(BCryptVerifySignature(destroyed, &padding, digest_.data(), 32, signature.data(), 256,
                                        BCRYPT_PAD_PSS),
                  STATUS_INVALID_HANDLE)
            << "import " << i;
        EXPECT_EQ(BCryptDestroyKey(destroyed), STATUS_INVALID_HANDLE) << "import " << i;
    }
    for (BCRYPT_KEY_HANDLE key : fresh) {
        EXPECT_EQ(BCryptVerifySignature(key, &padding, digest_.data(), 32, signature.data(), 256, BCRYPT_PAD_PSS),
                  STATUS_SUCCESS)
            << "the new keys outlive the stale handle's destruction";
        EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
    }
}

// Keys imported from the same bytes share what verification has set up; keys from other bytes never do. Threads
// verify with two keys and two salt lengths at once, each signature against both keys, while the other key's
// handles come and go.
TEST_F(PssVerification, KeysAndSaltLengthsAreNeverConfusedAcrossThreads) {
    static EVP_PKEY* otherKey = EVP_RSA_gen(2048);
    ASSERT_NE(otherKey, nullptr);
    BCRYPT_KEY_HANDLE other = nullptr;
    ASSERT_EQ(Import(RsaPublicBlob(otherKey), &other), STATUS_SUCCESS);
    struct Signed {
        BCRYPT_KEY_HANDLE signer;
        ULONG salt;
        Bytes signature;
    } signatures[] = {
        {key_, 8, SignPss(TestKey(), digest_, 8)},
        {key_, 20, SignPss(TestKey(), digest_, 20)},
        {other, 8, SignPss(otherKey, digest_, 8)},
        {other, 20, SignPss(otherKey, digest_, 20)},
    };
    std::atomic<int> wrong{0};
    auto verifyAll = [&](int rounds) {
        for (int round = 0; round < rounds; ++round) {
            for (Signed& s : signatures) {
                for (BCRYPT_KEY_HANDLE key : {key_, other}) {
                    for (ULONG salt : {ULONG{8}, ULONG{20}}) {
                        BCRYPT_PSS_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM, salt};
                        NTSTATUS expected =
                            key == s.signer && salt == s.salt ? STATUS_SUCCESS : STATUS_INVALID_SIGNATURE;
                        if (BCryptVerifySignature(key, &padding, digest_.data(), 32, s.signature.data(), 256,
                                                  BCRYPT_PAD_PSS) != expected) {
                            ++wrong;
                        }
                    }
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back(verifyAll, 20);
    // Meanwhile the same key imported and destroyed again and again: its handles come and go, the key stays.
    for (int i = 0; i < 50; ++i) {
        BCRYPT_KEY_HANDLE again = nullptr;
        ASSERT_EQ(Import(RsaPublicBlob(otherKey), &again), STATUS_SUCCESS);
        ASSERT_EQ(BCryptDestroyKey(again), STATUS_SUCCESS);
        BCRYPT_PSS_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM, 8};
        EXPECT_EQ(BCryptVerifySignature(again, &padding, digest_.data(), 32, signatures[2].signature.data(), 256,
                                        BCRYPT_PAD_PSS),
                  STATUS_INVALID_HANDLE);
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(BCryptDestroyKey(other), STATUS_SUCCESS);
}

// More keys than the platform shares between imports: the ones past that bound belong each to their handle, and
// a handle's key outlives neither it nor depends on another handle of the same bytes.
TEST_F(PssVerification, KeysBeyondTheSharedOnesBelongToTheirHandles) {
    constexpr int kKeys = 18;
    for (int i = 0; i < kKeys; ++i) {
        SCOPED_TRACE(i);
        EVP_PKEY* key = EVP_RSA_gen(2048);
        ASSERT_NE(key, nullptr);
        Bytes signature = SignPss(key, digest_, 8);
        BCRYPT_KEY_HANDLE first = nullptr, second = nullptr;
        ASSERT_EQ(Import(RsaPublicBlob(key), &first), STATUS_SUCCESS);
        ASSERT_EQ(Import(RsaPublicBlob(key), &second), STATUS_SUCCESS);
        BCRYPT_PSS_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM, 8};
        for (BCRYPT_KEY_HANDLE handle : {first, second}) {
            EXPECT_EQ(BCryptVerifySignature(handle, &padding, digest_.data(), 32, signature.data(),
                                            static_cast<ULONG>(signature.size()), BCRYPT_PAD_PSS),
                      STATUS_SUCCESS);
        }
        ASSERT_EQ(BCryptDestroyKey(first), STATUS_SUCCESS);
        EXPECT_EQ(BCryptVerifySignature(second, &padding, digest_.data(), 32, signature.data(),
                                        static_cast<ULONG>(signature.size()), BCRYPT_PAD_PSS),
                  STATUS_SUCCESS);
        ASSERT_EQ(BCryptDestroyKey(second), STATUS_SUCCESS);
        EVP_PKEY_free(key);
    }
}

void PutLittleEndian32(Bytes* blob, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) (*blob)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

TEST_F(PssVerification, InconsistentBlobsAreRefused) {
    const Bytes good = RsaPublicBlob(TestKey());
    auto with = [&](size_t at, uint32_t value) {
        Bytes blob = good;
        PutLittleEndian32(&blob, at, value);
        return blob;
    };
    Bytes smallTop = good;
    smallTop[24 + 3] = 0x01;  // the modulus's top byte: 2041 bits where the header says 2048
    struct Case {
        const char* name;
        Bytes blob;
    } cases[] = {
        {"wrong magic", with(0, 0x32415352)},
        {"one byte short", Bytes(good.begin(), good.end() - 1)},
        {"one byte over", Concat({good, {0x00}})},
        {"header only", Bytes(good.begin(), good.begin() + 24)},
        {"shorter than the header", Bytes(good.begin(), good.begin() + 23)},
        {"modulus size against bit length", with(4, 2056)},
        {"no exponent", with(8, 0)},
        {"sizes that wrap around", with(12, 0xFFFFFFFF)},
        {"bit length against the modulus", smallTop},
        {"zero bit length", with(4, 0)},
    };
    for (const Case& c : cases) {
        BCRYPT_KEY_HANDLE key = nullptr;
        EXPECT_EQ(Import(c.blob, &key), STATUS_INVALID_PARAMETER) << c.name;
    }

    Bytes blob = good;
    BCRYPT_KEY_HANDLE key = nullptr;
    EXPECT_EQ(BCryptImportKeyPair(rsa_, nullptr, u"RSAFULLPRIVATEBLOB", &key, blob.data(), 283, 0),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(BCryptImportKeyPair(rsa_, key_, BCRYPT_RSAPUBLIC_BLOB, &key, blob.data(), 283, 0),
              STATUS_INVALID_PARAMETER);
    BCRYPT_ALG_HANDLE sha256 = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptImportKeyPair(sha256, nullptr, BCRYPT_RSAPUBLIC_BLOB, &key, blob.data(), 283, 0),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(sha256, 0), STATUS_SUCCESS);
}

}  // namespace
}  // namespace crypt_test
