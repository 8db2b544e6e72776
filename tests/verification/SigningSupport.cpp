// Signing with the test keys through OpenSSL, independently of the module, and the verification fixture.
#include "SigningSupport.h"

#include <openssl/pem.h>
#include <stdio.h>

#include <fstream>

#include "AgentExports.h"

PrivateKey LoadTestKey(int index) {
    std::string path = std::string(AGENT_TEST_KEYS_DIR) + "/key" + std::to_string(index) + ".pem";
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr) return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    fclose(file);
    return PrivateKey(key);
}

Bytes Sha256(const Bytes& data) {
    Bytes digest(32);
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return digest;
}

Bytes SignDigest(EVP_PKEY* key, const Bytes& digest, int saltLength) {
    Bytes signature(EVP_PKEY_get_size(key));
    if (!signing::SignDigestPss(key, digest.data(), signature.data(), signature.size(), saltLength)) return {};
    return signature;
}

Bytes Modulus(EVP_PKEY* key) {
    Bytes bytes(signing::kModulusBytes);
    signing::RsaModulus(key, bytes.data(), bytes.size());
    return bytes;
}

Bytes MakeIndexFile(EVP_PKEY* key, const Bytes& body) {
    Bytes file(index_file::kHeaderBytes, 0);
    index_file::SignHeader(key, Sha256(body).data(), index_file::kHeaderBytes, file.data());
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void VerificationTest::SetUp() {
    directory_.MakeDirectory("user-keys");
    directory_.MakeDirectory("machine-keys");
    ModuleFixture::SetUp();
}

BOOL VerificationTest::VerifyIndex(const std::string& path) {
    std::u16string wide(path.begin(), path.end());
    Live before = LiveNow();
    BOOL verified = module_->Get<decltype(KELMIndexFileVerification)>("KELMIndexFileVerification")(wide.c_str());
    ExpectReleasedSince(before, "KELMIndexFileVerification");
    return verified;
}

BOOL VerificationTest::VerifySignature(const Bytes& signature, const Bytes& digest, int keyIndex) {
    Live before = LiveNow();
    BOOL verified = module_->Get<decltype(KELMSigVerification)>("KELMSigVerification")(
        signature.empty() ? nullptr : signature.data(), static_cast<DWORD>(signature.size()),
        digest.empty() ? nullptr : digest.data(), static_cast<DWORD>(digest.size()), keyIndex);
    ExpectReleasedSince(before, "KELMSigVerification");
    return verified;
}

std::string Line(int line, const std::string& text) { return "[TavIndexVerify] " + text + " :" + std::to_string(line); }
