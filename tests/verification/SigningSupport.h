// Signing with the test keys through OpenSSL, independently of the module, and the verification fixture.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ModuleHost.h"
#include "TraceCapture.h"

using Bytes = std::vector<unsigned char>;

struct PrivateKeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PrivateKey = std::unique_ptr<EVP_PKEY, PrivateKeyDeleter>;

// keys/test/key<index>.pem
PrivateKey LoadTestKey(int index);
Bytes Sha256(const Bytes& data);
// RSASSA-PSS, SHA-256 and MGF1-SHA-256, over a 32-byte digest; saltLength -1 means the largest salt.
Bytes SignDigest(EVP_PKEY* key, const Bytes& digest, int saltLength = 8);
// The key's modulus, 256 bytes big-endian.
Bytes Modulus(EVP_PKEY* key);

// An index file with its body at offset 544: the signer's modulus, the signature over the body, the body.
Bytes MakeIndexFile(EVP_PKEY* key, const Bytes& body);
void WriteFile(const std::string& path, const Bytes& bytes);

// A private directory per test with the key stores the platform uses, the module loaded, and a session on
// its provider; the module's load line is already drained. Every export called on the test's own thread must have
// released each handle and heap block it obtained by the time it returns; a test that calls from other threads
// checks once they have ended. Nothing is live before the test, nor after the module is unloaded.
class VerificationTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string Path(const std::string& name) const { return directory_ + "/" + name; }
    // Messages of the events traced since the last call.
    std::vector<std::string> Traced() { return Messages(capture_->Drain(150)); }

    BOOL VerifyIndex(const std::string& path);
    BOOL VerifySignature(const Bytes& signature, const Bytes& digest, int keyIndex);
    // What the platform layer has handed out and not had back.
    struct Live {
        size_t handles;
        size_t blocks;
    };
    static Live LiveNow();
    // Nothing obtained since `before` is still live.
    static void ExpectReleased(const Live& before, const char* after);

    std::string directory_;
    std::string userStore_;
    std::string machineStore_;
    std::unique_ptr<TraceCapture> capture_;
    std::unique_ptr<LoadedModule> module_;
    std::thread::id testThread_;
};

// "[TavIndexVerify] text :line"
std::string Line(int line, const std::string& text);
