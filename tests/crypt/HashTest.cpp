// CNG SHA-256: provider properties, hash objects in the caller's block, known digests.
#include <string.h>

#include <algorithm>
#include <random>

#include "CryptTestSupport.h"

namespace crypt_test {
namespace {

// Runs SHA-256 hashing and provider handles through the BCrypt calls and compares the returned
// statuses and digests with known values. The Sha256Hashing fixture opens a provider before a test
// and closes it afterwards; its tests ask the provider for the object length, allocate a block of
// that size, then create, feed, finish and destroy a hash inside it. Expected digests come from
// hex text decoded here or from a separate Sha256 helper. The AlgorithmProviders tests work
// without the fixture and open their own handles, one of them keeping thousands open to see that
// closing some leaves the rest usable.
Bytes FromHex(const char* hex) {
    Bytes bytes;
    // Testing hex[i] first keeps hex[i + 1] from being read past the terminator. A digit left
    // without a partner is dropped: "ab1" gives the single byte 0xab.
    for (size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(std::string(hex + i, 2), nullptr, 16)));
    }
    return bytes;
}

class Sha256Hashing : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_SHA256_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
    }
    void TearDown() override { EXPECT_EQ(BCryptCloseAlgorithmProvider(algorithm_, 0), STATUS_SUCCESS); }

    // A failed query is recorded as a test failure but does not stop the caller, which then gets 0
    // if the call wrote nothing.
    DWORD Property(LPCWSTR name) {
        DWORD value = 0;
        ULONG size = 0;
        EXPECT_EQ(BCryptGetProperty(algorithm_, name, reinterpret_cast<PUCHAR>(&value), sizeof value, &size, 0),
                  STATUS_SUCCESS);
        EXPECT_EQ(size, sizeof value);
        return value;
    }

    // Hashes the pieces one BCryptHashData call each, in a block of exactly ObjectLength bytes.
    Bytes Digest(std::initializer_list<std::string> pieces) {
        // The hash object lives in this vector, so the vector must not be resized or freed until
        // BCryptDestroyHash has run.
        Bytes block(Property(BCRYPT_OBJECT_LENGTH));
        BCRYPT_HASH_HANDLE hash = nullptr;
        EXPECT_EQ(BCryptCreateHash(algorithm_, &hash, block.data(), static_cast<ULONG>(block.size()), nullptr, 0, 0),
                  STATUS_SUCCESS);
        for (const std::string& piece : pieces) {
            // The API takes a non-const pointer although the data is input that it does not
            // modify, hence the const_cast. An empty piece still makes a call, with length 0.
            auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(piece.data()));
            EXPECT_EQ(BCryptHashData(hash, bytes, static_cast<ULONG>(piece.size()), 0), STATUS_SUCCESS);
        }
        Bytes digest(32);
        EXPECT_EQ(BCryptFinishHash(hash, digest.data(), 32, 0), STATUS_SUCCESS);
        EXPECT_EQ(BCryptDestroyHash(hash), STATUS_SUCCESS);
        return digest;
    }

    // Tests that need a closed provider open one of their own, because TearDown expects its close
    // of this handle to succeed.
    BCRYPT_ALG_HANDLE algorithm_ = nullptr;
};

TEST_F(Sha256Hashing, KnownDigestsThroughTheCallersBlock) {
    EXPECT_EQ(Property(BCRYPT_HASH_LENGTH), 32u);
    EXPECT_GT(Property(BCRYPT_OBJECT_LENGTH), 0u);
    EXPECT_EQ(Digest({"abc"}), FromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // No pieces means no BCryptHashData call at all, so a hash finished straight after creation
    // must give the digest of the empty message.
    EXPECT_EQ(Digest({}), FromHex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    // The lengths are 2, 0 and 1: an empty call in the middle must neither end the message nor
    // change it.
    EXPECT_EQ(Digest({"ab", "", "c"}), Digest({"abc"})) << "data in pieces";
    // A million bytes are exactly 15625 blocks of 64, so the padding needs a block of its own. All
    // of it goes in through one call.
    std::string million(1000000, 'a');
    EXPECT_EQ(Digest({million}), FromHex("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"));
}

TEST_F(Sha256Hashing, PropertyQueriesFollowTheSizeProtocol) {
    ULONG size = 0;
    // A null output buffer asks for the size alone; 4 is the size of the DWORD the property holds.
    EXPECT_EQ(BCryptGetProperty(algorithm_, BCRYPT_HASH_LENGTH, nullptr, 0, &size, 0), STATUS_SUCCESS);
    EXPECT_EQ(size, 4u);
    UCHAR shortOutput[3];
    EXPECT_EQ(BCryptGetProperty(algorithm_, BCRYPT_HASH_LENGTH, shortOutput, 3, &size, 0), STATUS_BUFFER_TOO_SMALL);
    // The buffer is the same 3 bytes as in the call before, yet the answer is about the property
    // name and not about the size.
    EXPECT_EQ(BCryptGetProperty(algorithm_, u"BlockLength", shortOutput, 3, &size, 0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(BCryptGetProperty(algorithm_, BCRYPT_HASH_LENGTH, shortOutput, 3, nullptr, 0), STATUS_INVALID_PARAMETER);

    BCRYPT_ALG_HANDLE rsa = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&rsa, BCRYPT_RSA_ALGORITHM, MS_PRIMITIVE_PROVIDER, 0), STATUS_SUCCESS);
    DWORD value = 0;
    // The object length belongs to the hash provider here; an RSA provider is valid but has no
    // such property.
    EXPECT_EQ(BCryptGetProperty(rsa, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&value), 4, &size, 0),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(rsa, 0), STATUS_SUCCESS);
    // The same query as before the close now gives another status, which shows that the handle is
    // judged before the property name.
    EXPECT_EQ(BCryptGetProperty(rsa, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&value), 4, &size, 0),
              STATUS_INVALID_HANDLE)
        << "closed provider";
}

TEST_F(Sha256Hashing, HashObjectBlockAndArgumentsAreChecked) {
    DWORD objectLength = Property(BCRYPT_OBJECT_LENGTH);
    Bytes block(objectLength);
    BCRYPT_HASH_HANDLE hash = nullptr;
    UCHAR secret[4] = {};
    // Each of the four refused calls departs in one respect from the valid call further down: a
    // block one byte short, a secret, a flag, no place for the handle. A refusal can thus be put
    // down to that one argument.
    EXPECT_EQ(BCryptCreateHash(algorithm_, &hash, block.data(), objectLength - 1, nullptr, 0, 0),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(BCryptCreateHash(algorithm_, &hash, block.data(), objectLength, secret, 4, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptCreateHash(algorithm_, &hash, block.data(), objectLength, nullptr, 0, 0x20),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptCreateHash(algorithm_, nullptr, block.data(), objectLength, nullptr, 0, 0),
              STATUS_INVALID_PARAMETER);

    ASSERT_EQ(BCryptCreateHash(algorithm_, &hash, block.data(), objectLength, nullptr, 0, 0), STATUS_SUCCESS);
    // One byte more than a digest, so that the attempt with size 33 has real memory behind it.
    Bytes digest(33);
    // The size must be exactly 32. These refusals must also leave the hash unfinished, as the
    // finish with 32 below still has to succeed.
    for (ULONG size : {0u, 31u, 33u}) {
        EXPECT_EQ(BCryptFinishHash(hash, digest.data(), size, 0), STATUS_INVALID_PARAMETER) << size;
    }
    EXPECT_EQ(BCryptHashData(hash, nullptr, 1, 0), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(BCryptFinishHash(hash, digest.data(), 32, 0), STATUS_SUCCESS);
    // Finishing ends the use of the handle for data but does not release it: the destroy that
    // follows must still succeed, and just once.
    EXPECT_EQ(BCryptHashData(hash, digest.data(), 1, 0), STATUS_INVALID_HANDLE) << "finished hash";
    EXPECT_EQ(BCryptDestroyHash(hash), STATUS_SUCCESS);
    EXPECT_EQ(block, Bytes(objectLength, 0)) << "the block holds nothing after destruction";
    EXPECT_EQ(BCryptDestroyHash(hash), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptHashData(hash, digest.data(), 1, 0), STATUS_INVALID_HANDLE);
}

// A block is often used again for the next hash; the destroyed hash's handle must not name the new one.
TEST_F(Sha256Hashing, DestroyedHashsHandleStaysInvalidWhenTheBlockHoldsANewHash) {
    Bytes block(Property(BCRYPT_OBJECT_LENGTH));
    BCRYPT_HASH_HANDLE destroyed = nullptr;
    ASSERT_EQ(BCryptCreateHash(algorithm_, &destroyed, block.data(), static_cast<ULONG>(block.size()), nullptr, 0, 0),
              STATUS_SUCCESS);
    ASSERT_EQ(BCryptDestroyHash(destroyed), STATUS_SUCCESS);
    BCRYPT_HASH_HANDLE fresh = nullptr;
    ASSERT_EQ(BCryptCreateHash(algorithm_, &fresh, block.data(), static_cast<ULONG>(block.size()), nullptr, 0, 0),
              STATUS_SUCCESS);
    // Both hashes sit at the same address, so a handle made from the block's address alone would
    // be equal for the two.
    EXPECT_NE(fresh, destroyed);
    UCHAR abc[] = {'a', 'b', 'c'};
    // Had this byte reached the new hash, its digest below would be that of "aabc" instead of
    // "abc".
    EXPECT_EQ(BCryptHashData(destroyed, abc, 1, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptDestroyHash(destroyed), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptHashData(fresh, abc, 3, 0), STATUS_SUCCESS) << "the new hash outlives the stale handle's destruction";
    Bytes digest(32);
    EXPECT_EQ(BCryptFinishHash(fresh, digest.data(), 32, 0), STATUS_SUCCESS);
    EXPECT_EQ(digest, Sha256(Bytes(abc, abc + 3))) << "nothing of the stale handle's calls reached it";
    EXPECT_EQ(BCryptDestroyHash(fresh), STATUS_SUCCESS);
}

TEST_F(Sha256Hashing, HashOutlivesItsClosedProvider) {
    Bytes block(Property(BCRYPT_OBJECT_LENGTH));
    BCRYPT_HASH_HANDLE hash = nullptr;
    ASSERT_EQ(BCryptCreateHash(algorithm_, &hash, block.data(), static_cast<ULONG>(block.size()), nullptr, 0, 0),
              STATUS_SUCCESS);
    BCRYPT_ALG_HANDLE second = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&second, BCRYPT_SHA256_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
    ASSERT_EQ(BCryptCloseAlgorithmProvider(second, 0), STATUS_SUCCESS);
    UCHAR abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(BCryptHashData(hash, abc, 3, 0), STATUS_SUCCESS);
    Bytes digest(32);
    EXPECT_EQ(BCryptFinishHash(hash, digest.data(), 32, 0), STATUS_SUCCESS);
    EXPECT_EQ(digest, Sha256(Bytes(abc, abc + 3)));
    EXPECT_EQ(BCryptDestroyHash(hash), STATUS_SUCCESS);
}

TEST(AlgorithmProviders, OnlyRsaAndSha256OfThePrimitiveProvider) {
    struct Case {
        const char* name;
        LPCWSTR algorithm;
        LPCWSTR implementation;
        ULONG flags;
        NTSTATUS status;
    } cases[] = {
        {"RSA, primitive provider", BCRYPT_RSA_ALGORITHM, MS_PRIMITIVE_PROVIDER, 0, STATUS_SUCCESS},
        {"RSA, default", BCRYPT_RSA_ALGORITHM, nullptr, 0, STATUS_SUCCESS},
        {"SHA256, default", BCRYPT_SHA256_ALGORITHM, nullptr, 0, STATUS_SUCCESS},
        {"SHA1", u"SHA1", nullptr, 0, STATUS_NOT_FOUND},
        {"other implementation", BCRYPT_RSA_ALGORITHM, u"Microsoft Smart Card Key Storage Provider", 0,
         STATUS_NOT_FOUND},
        {"HMAC flag", BCRYPT_SHA256_ALGORITHM, nullptr, 0x8, STATUS_INVALID_PARAMETER},
        {"no algorithm", nullptr, nullptr, 0, STATUS_INVALID_PARAMETER},
    };
    // A row that expects failure leaves nothing to close, so the closing checks run just for the
    // rows that expect success.
    for (const Case& c : cases) {
        BCRYPT_ALG_HANDLE algorithm = nullptr;
        EXPECT_EQ(BCryptOpenAlgorithmProvider(&algorithm, c.algorithm, c.implementation, c.flags), c.status)
            << c.name;
        if (c.status == STATUS_SUCCESS) {
            // A close refused for its flags must leave the provider open, otherwise the plain
            // close on the next line would not succeed.
            EXPECT_EQ(BCryptCloseAlgorithmProvider(algorithm, 1), STATUS_INVALID_PARAMETER) << c.name;
            EXPECT_EQ(BCryptCloseAlgorithmProvider(algorithm, 0), STATUS_SUCCESS) << c.name;
            EXPECT_EQ(BCryptCloseAlgorithmProvider(algorithm, 0), STATUS_INVALID_HANDLE) << c.name;
        }
    }
}

// Thousands of live handles share the registry's tables, handles of many blocks in each: whatever order they are
// released in, every handle still open keeps naming its own provider and every released one is refused.
TEST(AlgorithmProviders, ManyOpenAtOnceStayDistinctWhateverOrderTheyAreClosedIn) {
    constexpr size_t kProviders = 5000;
    struct Open {
        BCRYPT_ALG_HANDLE handle;
        bool hash;
    };
    std::vector<Open> open;
    for (size_t i = 0; i < kProviders; ++i) {
        // Every third provider is RSA: 1667 of the 5000, with 3333 for SHA-256. Mixing the kinds
        // lets a handle that resolves to the wrong provider show up as a wrong status.
        bool hash = i % 3 != 0;
        BCRYPT_ALG_HANDLE handle = nullptr;
        ASSERT_EQ(BCryptOpenAlgorithmProvider(&handle, hash ? BCRYPT_SHA256_ALGORITHM : BCRYPT_RSA_ALGORITHM, nullptr,
                                              0),
                  STATUS_SUCCESS);
        open.push_back({handle, hash});
    }
    // Only a SHA-256 provider has a hash length; an RSA one does not, and a closed handle is no provider at all.
    auto answers = [](const Open& provider) {
        DWORD length = 0;
        ULONG size = 0;
        return BCryptGetProperty(provider.handle, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length),
                                 sizeof length, &size, 0);
    };
    // The fixed seed gives the same order on every run with the same standard library, so a
    // failure can be repeated.
    std::mt19937 shuffle(26);
    std::shuffle(open.begin(), open.end(), shuffle);
    while (!open.empty()) {
        // Taken by value, as pop_back would leave a reference to the last element dangling while
        // the closed handle is still needed below.
        Open closed = open.back();
        open.pop_back();
        ASSERT_EQ(BCryptCloseAlgorithmProvider(closed.handle, 0), STATUS_SUCCESS);
        ASSERT_EQ(answers(closed), STATUS_INVALID_HANDLE);
        // Asking all remaining handles after every close would take millions of queries, so the
        // sweep runs when the count left is a multiple of 97, first at 4947, after 53 closes.
        if (open.size() % 97 != 0) continue;
        for (const Open& provider : open) {
            ASSERT_EQ(answers(provider), provider.hash ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED) << open.size();
        }
    }
}

}  // namespace
}  // namespace crypt_test
