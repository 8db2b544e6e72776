// Signing with the test keys through OpenSSL, independently of the module, and the verification fixture.
#include "SigningSupport.h"

#include <ftw.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "AgentExports.h"
#include "pal_testing.h"

namespace {
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
}  // namespace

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
    size_t size = signature.size();
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = context != nullptr && EVP_PKEY_sign_init(context) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PSS_PADDING) > 0 &&
              EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()) > 0 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(context, EVP_sha256()) > 0 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen(context, saltLength) > 0 &&
              EVP_PKEY_sign(context, signature.data(), &size, digest.data(), digest.size()) > 0;
    EVP_PKEY_CTX_free(context);
    if (!ok) return {};
    signature.resize(size);
    return signature;
}

Bytes Modulus(EVP_PKEY* key) {
    BIGNUM* modulus = nullptr;
    Bytes bytes(256);
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &modulus) > 0) {
        BN_bn2binpad(modulus, bytes.data(), static_cast<int>(bytes.size()));
    }
    BN_free(modulus);
    return bytes;
}

Bytes MakeIndexFile(EVP_PKEY* key, const Bytes& body) {
    constexpr unsigned kBodyOffset = 544;
    Bytes file(kBodyOffset, 0);
    file[16] = static_cast<unsigned char>(kBodyOffset & 0xFF);
    file[17] = static_cast<unsigned char>(kBodyOffset >> 8);
    Bytes modulus = Modulus(key);
    std::copy(modulus.begin(), modulus.end(), file.begin() + 32);
    Bytes signature = SignDigest(key, Sha256(body));
    std::copy(signature.begin(), signature.end(), file.begin() + 288);
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void VerificationTest::SetUp() {
    char pattern[] = "/tmp/agent-verify-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    userStore_ = Path("user-keys");
    machineStore_ = Path("machine-keys");
    mkdir(userStore_.c_str(), 0700);
    mkdir(machineStore_.c_str(), 0700);
    testThread_ = std::this_thread::get_id();
    setenv("PAL_USER_KEYSTORE", userStore_.c_str(), 1);
    setenv("PAL_MACHINE_KEYSTORE", machineStore_.c_str(), 1);
    capture_ = std::make_unique<TraceCapture>(TRACE_LEVEL_INFORMATION);
    ASSERT_TRUE(capture_->Started()) << capture_->Error();
    module_ = std::make_unique<LoadedModule>();
    ASSERT_TRUE(module_->IsLoaded()) << module_->Error();
    capture_->Drain(100);
    ExpectReleased({0, 0}, "loading the module");
}

void VerificationTest::TearDown() {
    module_.reset();
    ExpectReleased({0, 0}, "unloading the module");
    capture_.reset();
    nftw(directory_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

BOOL VerificationTest::VerifyIndex(const std::string& path) {
    std::u16string wide(path.begin(), path.end());
    Live before = LiveNow();
    BOOL verified = module_->Get<decltype(KELMIndexFileVerification)>("KELMIndexFileVerification")(wide.c_str());
    if (std::this_thread::get_id() == testThread_) ExpectReleased(before, "KELMIndexFileVerification");
    return verified;
}

BOOL VerificationTest::VerifySignature(const Bytes& signature, const Bytes& digest, int keyIndex) {
    Live before = LiveNow();
    BOOL verified = module_->Get<decltype(KELMSigVerification)>("KELMSigVerification")(
        signature.empty() ? nullptr : signature.data(), static_cast<DWORD>(signature.size()),
        digest.empty() ? nullptr : digest.data(), static_cast<DWORD>(digest.size()), keyIndex);
    if (std::this_thread::get_id() == testThread_) ExpectReleased(before, "KELMSigVerification");
    return verified;
}

VerificationTest::Live VerificationTest::LiveNow() {
    return {pal::testing::LiveHandles(), pal::testing::LiveBlocks()};
}

void VerificationTest::ExpectReleased(const Live& before, const char* after) {
    EXPECT_EQ(pal::testing::LiveHandles(), before.handles) << "handles left live by " << after;
    EXPECT_EQ(pal::testing::LiveBlocks(), before.blocks) << "heap blocks left live by " << after;
}

std::string Line(int line, const std::string& text) { return "[TavIndexVerify] " + text + " :" + std::to_string(line); }
