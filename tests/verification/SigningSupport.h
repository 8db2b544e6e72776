// Signing with the test keys through OpenSSL, independently of the module, and the verification fixture.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ModuleFixture.h"
#include "pal/host/openssl_pointers.h"
#include "Signing.h"

using Bytes = std::vector<unsigned char>;
using PrivateKey = pal::PkeyPtr;

// keys/test/key<index>.pem
PrivateKey LoadTestKey(int index);
Bytes Sha256(const Bytes& data);
// RSASSA-PSS, SHA-256 and MGF1-SHA-256, over a 32-byte digest; the salt length may be one of OpenSSL's
// RSA_PSS_SALTLEN_* values.
Bytes SignDigest(EVP_PKEY* key, const Bytes& digest, int saltLength = signing::kSaltBytes);
// The key's modulus, 256 bytes big-endian.
Bytes Modulus(EVP_PKEY* key);

// An index file with its body at offset 544: the signer's modulus, the signature over the body, the body.
Bytes MakeIndexFile(EVP_PKEY* key, const Bytes& body);
void WriteFile(const std::string& path, const Bytes& bytes);

// A private directory per test with the key stores the platform uses, the module loaded, and a session on
// its provider; the module's load line is already drained.
class VerificationTest : public ModuleFixture {
protected:
    VerificationTest() : ModuleFixture("agent-verify") {}
    void SetUp() override;

    std::string Path(const std::string& name) const { return directory_ / name; }

    BOOL VerifyIndex(const std::string& path);
    BOOL VerifySignature(const Bytes& signature, const Bytes& digest, int keyIndex);

    const std::string userStore_ = directory_ / "user-keys";
    const std::string machineStore_ = directory_ / "machine-keys";
    ScopedSetting userSetting_{"PAL_USER_KEYSTORE", userStore_};
    ScopedSetting machineSetting_{"PAL_MACHINE_KEYSTORE", machineStore_};
};

// "[TavIndexVerify] text :line"
std::string Line(int line, const std::string& text);
