// The test controls on the crypt operations: injected failures and the call journal.
#include <string.h>

#include "CryptTestSupport.h"
#include "pal_testing.h"

namespace crypt_test {
namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

class CryptControls : public KeyStoreFixture {
protected:
    void TearDown() override {
        pal::testing::ClearFaults();
        pal::testing::JournalEnd();
        KeyStoreFixture::TearDown();
    }
};

TEST_F(CryptControls, InjectedFaultsFailEachOperationWithTheChosenCode) {
    Bytes der = SubjectPublicKeyInfo(TestKey());
    DWORD size = 0;
    pal::testing::SetFault("CryptDecodeObjectEx", 2, 0x80093103);
    EXPECT_TRUE(CryptDecodeObjectEx(kEncoding, X509_PUBLIC_KEY_INFO, der.data(), 294, 0, nullptr, nullptr, &size));
    EXPECT_FALSE(CryptDecodeObjectEx(kEncoding, X509_PUBLIC_KEY_INFO, der.data(), 294, 0, nullptr, nullptr, &size));
    EXPECT_EQ(GetLastError(), 0x80093103u);
    EXPECT_EQ(pal::testing::FaultHits("CryptDecodeObjectEx"), 1u);

    HCRYPTPROV provider = 0;
    pal::testing::SetFault("CryptAcquireContextW", 1, ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(provider, 0u);

    BCRYPT_ALG_HANDLE algorithm = nullptr;
    pal::testing::SetFault("BCryptOpenAlgorithmProvider", 1, 0xC0000017);
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_RSA_ALGORITHM, MS_PRIMITIVE_PROVIDER, 0),
              static_cast<NTSTATUS>(0xC0000017));
    EXPECT_EQ(algorithm, nullptr);
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_RSA_ALGORITHM, MS_PRIMITIVE_PROVIDER, 0), STATUS_SUCCESS)
        << "a one-shot fault fails one call";

    Bytes blob = RsaPublicBlob(TestKey());
    BCRYPT_KEY_HANDLE key = nullptr;
    ASSERT_EQ(BCryptImportKeyPair(algorithm, nullptr, BCRYPT_RSAPUBLIC_BLOB, &key, blob.data(), 283, 0),
              STATUS_SUCCESS);
    Bytes digest = Sha256({});
    Bytes signature = SignPss(TestKey(), digest, 8);
    BCRYPT_PSS_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM, 8};
    pal::testing::SetPersistentFault("BCryptVerifySignature", 1, 0x00000103);
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(BCryptVerifySignature(key, &padding, digest.data(), 32, signature.data(), 256, BCRYPT_PAD_PSS),
                  static_cast<NTSTATUS>(0x00000103))
            << "a persistent fault, even with a status that is not negative";
    }
    pal::testing::ClearFaults();
    EXPECT_EQ(BCryptVerifySignature(key, &padding, digest.data(), 32, signature.data(), 256, BCRYPT_PAD_PSS),
              STATUS_SUCCESS);
    EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(algorithm, 0), STATUS_SUCCESS);
}

std::vector<std::string> Names(const std::vector<std::string>& entries) {
    std::vector<std::string> names;
    for (const std::string& entry : entries) names.push_back(entry.substr(0, entry.find(' ')));
    return names;
}

TEST_F(CryptControls, JournalRecordsCallsAndReleasedHandlesInOrder) {
    Bytes block = DecodePublicKeyInfo(SubjectPublicKeyInfo(TestKey()));
    pal::testing::JournalBegin();
    HCRYPTPROV provider = 0;
    ASSERT_TRUE(CryptAcquireContextW(&provider, u"KELMSIG", nullptr, PROV_RSA_FULL,
                                     CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptImportPublicKeyInfo(provider, kEncoding, reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data()),
                                         &key));
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
    ASSERT_EQ(BCryptCloseAlgorithmProvider(algorithm, 0), STATUS_SUCCESS);
    ASSERT_TRUE(CryptDestroyKey(key));
    ASSERT_TRUE(CryptReleaseContext(provider, 0));
    std::vector<std::string> entries = pal::testing::JournalEntries();
    pal::testing::JournalEnd();

    EXPECT_EQ(Names(entries),
              (std::vector<std::string>{"CryptAcquireContextW", "CryptImportPublicKeyInfo",
                                        "BCryptOpenAlgorithmProvider", "BCryptCloseAlgorithmProvider",
                                        "CryptDestroyKey", "CryptReleaseContext"}));
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[0], "CryptAcquireContextW KELMSIG (default) 1 0x28");
    EXPECT_EQ(entries[2], "BCryptOpenAlgorithmProvider SHA256 (null) 0x0");
    char handle[64];
    snprintf(handle, sizeof handle, "%p", reinterpret_cast<void*>(key));
    EXPECT_EQ(entries[4], std::string("CryptDestroyKey ") + handle);
    snprintf(handle, sizeof handle, "%p 0x0", reinterpret_cast<void*>(provider));
    EXPECT_EQ(entries[5], std::string("CryptReleaseContext ") + handle);
}

}  // namespace
}  // namespace crypt_test
