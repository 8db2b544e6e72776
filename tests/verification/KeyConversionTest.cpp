// The conversion of a CryptoAPI public-key blob into a CNG RSA public blob, the built-in key table and the digest.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "SigningSupport.h"
#include "TavIndexVerify.h"
#include "pal_testing.h"

namespace {

// A PUBLICKEYBLOB: BLOBHEADER, RSAPUBKEY, then the modulus least significant byte first.
Bytes CapiBlob(DWORD bitLength, DWORD exponent, const Bytes& modulusBigEndian) {
    Bytes blob = {0x06, 0x02, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00, 'R', 'S', 'A', '1'};
    for (DWORD value : {bitLength, exponent}) {
        for (int i = 0; i < 4; ++i) blob.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
    blob.insert(blob.end(), modulusBigEndian.rbegin(), modulusBigEndian.rend());
    return blob;
}

DWORD Field(const Bytes& blob, size_t offset) {
    DWORD value;
    memcpy(&value, blob.data() + offset, sizeof value);
    return value;
}

TEST(KeyConversion, ExponentAndModulusSizesFollowTheBlob) {
    PrivateKey key = LoadTestKey(0);
    Bytes modulus = Modulus(key.get());
    struct Case {
        DWORD bitLength;
        DWORD exponent;
        DWORD exponentSize;
        Bytes exponentBytes;
        DWORD modulusSize;
    } cases[] = {
        {2048, 65537, 3, {0x01, 0x00, 0x01}, 256},
        {2048, 3, 1, {0x03}, 256},
        {2048, 0, 1, {0x00}, 256},
        {2048, 0x100, 2, {0x01, 0x00}, 256},
        {2048, 0x1000000, 4, {0x01, 0x00, 0x00, 0x00}, 256},
        {2048, 0xFFFFFFFF, 4, {0xFF, 0xFF, 0xFF, 0xFF}, 256},
        {2047, 65537, 3, {0x01, 0x00, 0x01}, 256},
        {2041, 65537, 3, {0x01, 0x00, 0x01}, 256},
        {2040, 65537, 3, {0x01, 0x00, 0x01}, 255},
    };
    for (const Case& c : cases) {
        Bytes capi = CapiBlob(c.bitLength, c.exponent, modulus);
        DWORD size = CngRsaPublicBlobSize(capi.data());
        ASSERT_EQ(size, 24 + c.exponentSize + c.modulusSize) << c.bitLength << " " << c.exponent;
        Bytes cng(size, 0xEE);
        FillCngRsaPublicBlob(capi.data(), cng.data(), size);
        EXPECT_EQ(Field(cng, 0), 0x31415352u);
        EXPECT_EQ(Field(cng, 4), c.bitLength);
        EXPECT_EQ(Field(cng, 8), c.exponentSize);
        EXPECT_EQ(Field(cng, 12), c.modulusSize);
        EXPECT_EQ(Field(cng, 16), 0u);
        EXPECT_EQ(Field(cng, 20), 0u);
        EXPECT_EQ(Bytes(cng.begin() + 24, cng.begin() + 24 + c.exponentSize), c.exponentBytes);
        // The low modulusSize bytes of the CryptoAPI modulus, most significant first.
        Bytes expectedModulus(modulus.end() - c.modulusSize, modulus.end());
        EXPECT_EQ(Bytes(cng.begin() + 24 + c.exponentSize, cng.end()), expectedModulus);
    }
}

TEST(KeyConversion, ImportOfA2048BitKeyGives0x10000000AndA283ByteBlob) {
    PrivateKey key = LoadTestKey(1);
    Bytes capi = CapiBlob(2048, 65537, Modulus(key.get()));
    EXPECT_EQ(CngRsaPublicBlobSize(capi.data()), 283u);
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_RSA_ALGORITHM, MS_PRIMITIVE_PROVIDER, 0), 0);
    BCRYPT_KEY_HANDLE imported = nullptr;
    pal::testing::JournalBegin();
    EXPECT_EQ(ImportCapiRsaPublicKey(algorithm, capi.data(), &imported), static_cast<HRESULT>(0x10000000));
    pal::testing::JournalEnd();
    ASSERT_NE(imported, nullptr);
    std::vector<std::string> journal = pal::testing::JournalEntries();
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0], "CoTaskMemAlloc 283");
    EXPECT_EQ(journal[1].rfind("BCryptImportKeyPair", 0), 0u);
    EXPECT_NE(journal[1].find(" 283"), std::string::npos) << journal[1];
    EXPECT_EQ(journal[2].rfind("CoTaskMemFree", 0), 0u);

    // The imported key checks a signature made with its private half.
    Bytes digest = Sha256(Bytes{'k'});
    Bytes signature = SignDigest(key.get(), digest);
    BCRYPT_PSS_PADDING_INFO padding = {BCRYPT_SHA256_ALGORITHM, 8};
    EXPECT_EQ(BCryptVerifySignature(imported, &padding, digest.data(), 32, signature.data(), 256, BCRYPT_PAD_PSS), 0);
    BCryptDestroyKey(imported);
    BCryptCloseAlgorithmProvider(algorithm, 0);
}

TEST(KeyConversion, AFailedImportStaysNegativeAndFreesTheBlob) {
    Bytes capi = CapiBlob(2048, 65537, Bytes(256, 0x00));  // a modulus without its top bit
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_RSA_ALGORITHM, MS_PRIMITIVE_PROVIDER, 0), 0);
    BCRYPT_KEY_HANDLE imported = nullptr;
    pal::testing::JournalBegin();
    EXPECT_LT(ImportCapiRsaPublicKey(algorithm, capi.data(), &imported), 0);
    pal::testing::JournalEnd();
    EXPECT_EQ(pal::testing::JournalEntries().back().rfind("CoTaskMemFree", 0), 0u);
    pal::testing::SetFault("CoTaskMemAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(ImportCapiRsaPublicKey(algorithm, capi.data(), &imported), E_OUTOFMEMORY);
    pal::testing::ClearFaults();
    BCryptCloseAlgorithmProvider(algorithm, 0);
}

TEST(BuiltInKeys, TableHoldsTheTwoTestKeysAndTheirModuliWhereIndexFilesLook) {
    for (int index = 0; index < 2; ++index) {
        PrivateKey key = LoadTestKey(index);
        ASSERT_TRUE(key);
        Bytes entry(BuiltInKeyTable + kKeyEntrySize * index, BuiltInKeyTable + kKeyEntrySize * (index + 1));
        unsigned char* der = nullptr;
        int size = i2d_PUBKEY(key.get(), &der);
        ASSERT_EQ(size, 294);
        EXPECT_EQ(entry, Bytes(der, der + size)) << "entry " << index;
        OPENSSL_free(der);
        EXPECT_EQ(Bytes(entry.begin() + 33, entry.begin() + 289), Modulus(key.get()));
    }
}

TEST(Digest, Sha256OfKnownDataAndItsFailures) {
    const Bytes abc = {'a', 'b', 'c'};
    Bytes digest(32, 0x55);
    ComputeSha256(abc.data(), 3, digest.data());
    EXPECT_EQ(digest, Sha256(abc));

    ComputeSha256(nullptr, 3, digest.data());
    EXPECT_EQ(digest, Sha256(abc)) << "a null data pointer writes nothing";

    const char* steps[] = {"BCryptOpenAlgorithmProvider", "BCryptGetProperty", "HeapAlloc", "BCryptCreateHash",
                           "BCryptHashData"};
    for (const char* step : steps) {
        pal::testing::SetFault(step, 1, 0xC0000017);
        pal::testing::JournalBegin();
        ComputeSha256(abc.data(), 3, digest.data());
        pal::testing::JournalEnd();
        EXPECT_EQ(pal::testing::FaultHits(step), 1u) << step;
        pal::testing::ClearFaults();
        EXPECT_EQ(digest, Bytes(32, 0)) << step;
        for (const std::string& line : pal::testing::JournalEntries()) {
            EXPECT_NE(line.rfind("BCryptFinishHash", 0), 0u) << step << ": the rest is skipped";
        }
    }
}

}  // namespace
