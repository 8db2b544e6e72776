// KELMSigVerification with signatures made by OpenSSL, the signer tool and OpenSSL's command line.
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "SigningSupport.h"

namespace {

using DetachedSignature = VerificationTest;

const std::string kStart = Line(609, "Start to verify signature(WINCNG_VERIFY)!");
const std::string kSuccess = Line(796, "Index verfify success");

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(DetachedSignature, ArgumentsAndKeysGiveTheirExactLines) {
    PrivateKey key0 = LoadTestKey(0);
    PrivateKey key1 = LoadTestKey(1);
    ASSERT_TRUE(key0 && key1);
    Bytes digest = Sha256(Bytes{'i', 'n', 'd', 'e', 'x'});
    Bytes byKey0 = SignDigest(key0.get(), digest);
    Bytes byKey1 = SignDigest(key1.get(), digest);
    Bytes otherDigest = digest;
    otherDigest[31] ^= 0x01;
    Bytes longSignature = byKey0;
    longSignature.push_back(0);
    Bytes longDigest = digest;
    longDigest.resize(64);

    struct Case {
        const char* name;
        Bytes signature;
        Bytes digest;
        int keyIndex;
        BOOL expected;
    } cases[] = {
        {"key0", byKey0, digest, 0, TRUE},
        {"key1", byKey1, digest, 1, TRUE},
        {"key1-signature-checked-with-key0", byKey1, digest, 0, FALSE},
        {"key0-signature-checked-with-key1", byKey0, digest, 1, FALSE},
        {"digest-differs-in-one-byte", byKey0, otherDigest, 0, FALSE},
        {"key-index-2", byKey0, digest, 2, FALSE},
        {"key-index-minus-1", byKey0, digest, -1, FALSE},
        {"signature-255", Bytes(byKey0.begin(), byKey0.end() - 1), digest, 0, FALSE},
        {"signature-257", longSignature, digest, 0, FALSE},
        {"digest-20", byKey0, Bytes(digest.begin(), digest.begin() + 20), 0, FALSE},
        {"digest-64", byKey0, longDigest, 0, FALSE},
        {"null-signature", Bytes{}, digest, 0, FALSE},
        {"null-digest", byKey0, Bytes{}, 0, FALSE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VerifySignature(c.signature, c.digest, c.keyIndex), c.expected) << c.name;
        std::vector<std::string> expected = {kStart};
        if (c.expected) expected.push_back(kSuccess);
        EXPECT_EQ(Traced(), expected) << c.name;
    }
}

TEST_F(DetachedSignature, OnlyTheEightByteSaltVerifies) {
    PrivateKey key0 = LoadTestKey(0);
    Bytes digest = Sha256(Bytes(100, 'x'));
    struct Case {
        int saltLength;
        BOOL expected;
    } cases[] = {{8, TRUE}, {0, FALSE}, {7, FALSE}, {9, FALSE}, {20, FALSE}, {32, FALSE}, {-1, FALSE}};
    for (const Case& c : cases) {
        Bytes signature = SignDigest(key0.get(), digest, c.saltLength);
        ASSERT_EQ(signature.size(), 256u);
        EXPECT_EQ(VerifySignature(signature, digest, 0), c.expected) << "salt " << c.saltLength;
    }
}

int RunCommand(const std::string& command) { return system(command.c_str()); }

TEST_F(DetachedSignature, SignerToolAndOpensslCommandLineSignaturesVerify) {
    std::string data = Path("data.bin");
    WriteFile(data, Bytes(5000, 'q'));
    Bytes digest = Sha256(Bytes(5000, 'q'));
    std::string key0 = std::string(AGENT_TEST_KEYS_DIR) + "/key0.pem";
    std::string key1 = std::string(AGENT_TEST_KEYS_DIR) + "/key1.pem";
    std::string digestFile = Path("digest.bin");
    WriteFile(digestFile, digest);

    ASSERT_EQ(RunCommand(std::string(AGENT_SIGN_PATH) + " sign --key " + key0 + " --file " + data + " --out " +
                  Path("signer-file.sig")),
              0);
    ASSERT_EQ(RunCommand(std::string(AGENT_SIGN_PATH) + " sign --key " + key1 + " --digest-file " + digestFile + " --out " +
                  Path("signer-digest.sig")),
              0);
    ASSERT_EQ(RunCommand("openssl pkeyutl -sign -inkey " + key0 + " -in " + digestFile + " -out " + Path("openssl.sig") +
                  " -pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:8"),
              0);
    ASSERT_EQ(RunCommand("openssl pkeyutl -sign -inkey " + key0 + " -in " + digestFile + " -out " + Path("openssl-20.sig") +
                  " -pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:20"),
              0);

    EXPECT_EQ(VerifySignature(ReadFile(Path("signer-file.sig")), digest, 0), TRUE);
    EXPECT_EQ(VerifySignature(ReadFile(Path("signer-digest.sig")), digest, 1), TRUE);
    EXPECT_EQ(VerifySignature(ReadFile(Path("openssl.sig")), digest, 0), TRUE);
    EXPECT_EQ(VerifySignature(ReadFile(Path("openssl-20.sig")), digest, 0), FALSE);
}

TEST_F(DetachedSignature, SignerToolIndexFilesVerify) {
    std::string body = Path("body.bin");
    WriteFile(body, Bytes(3000, 'b'));
    std::string key0 = std::string(AGENT_TEST_KEYS_DIR) + "/key0.pem";
    std::string key1 = std::string(AGENT_TEST_KEYS_DIR) + "/key1.pem";
    ASSERT_EQ(RunCommand(std::string(AGENT_SIGN_PATH) + " index --key " + key0 + " --body " + body + " --out " +
                  Path("index0")),
              0);
    ASSERT_EQ(RunCommand(std::string(AGENT_SIGN_PATH) + " index --key " + key0 + " --body " + body + " --body-offset 1024" +
                  " --out " + Path("index0-1024")),
              0);
    ASSERT_EQ(RunCommand(std::string(AGENT_SIGN_PATH) + " index --key " + key1 + " --body " + body + " --out " +
                  Path("index1")),
              0);
    EXPECT_EQ(VerifyIndex(Path("index0")), TRUE);
    EXPECT_EQ(VerifyIndex(Path("index0-1024")), TRUE);
    EXPECT_EQ(VerifyIndex(Path("index1")), FALSE) << "index files verify only against key 0";
}

TEST_F(DetachedSignature, ManyThreadsGetTheRightAnswers) {
    PrivateKey key0 = LoadTestKey(0);
    PrivateKey key1 = LoadTestKey(1);
    Bytes digest = Sha256(Bytes{'c', 'o', 'n', 'c', 'u', 'r'});
    Bytes byKey0 = SignDigest(key0.get(), digest);
    Bytes byKey1 = SignDigest(key1.get(), digest);
    Bytes good = MakeIndexFile(key0.get(), Bytes(4096, 'g'));
    Bytes bad = good;
    bad.back() ^= 1;
    // The first call creates the default key container; racing first calls could see each other's creation.
    ASSERT_EQ(VerifySignature(byKey0, digest, 0), TRUE);

    constexpr int kThreads = 16;
    constexpr int kRounds = 20;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own copies: a file held by one verification is refused to the others.
            std::string ownGood = Path("good-" + std::to_string(t));
            std::string ownBad = Path("bad-" + std::to_string(t));
            WriteFile(ownGood, good);
            WriteFile(ownBad, bad);
            for (int round = 0; round < kRounds; ++round) {
                switch ((t + round) % 5) {
                case 0: wrong[t] += VerifySignature(byKey0, digest, 0) != TRUE; break;
                case 1: wrong[t] += VerifySignature(byKey1, digest, 1) != TRUE; break;
                case 2: wrong[t] += VerifySignature(byKey1, digest, 0) != FALSE; break;
                case 3: wrong[t] += VerifyIndex(ownGood) != TRUE; break;
                case 4: wrong[t] += VerifyIndex(ownBad) != FALSE; break;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    ExpectReleasedSince({0, 0, 0}, "the threads' verifications");
}

}  // namespace
