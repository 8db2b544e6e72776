// Detached signature verification: the module's KELMSigVerification against OpenSSL's EVP_PKEY_verify. Each says
// in its label what it does on every call, so the comparison shows what the module does that the peer does not.
#include <openssl/rand.h>

#include "Benchmarks.h"
#include "Signing.h"

namespace {

unsigned char digest[32];
unsigned char signature[256];
pal::PkeyPtr publicKey;  // loaded once, shared read-only by the baseline's threads

}  // namespace

const char kModuleWork[] =
    "per call: KELMSigVerification as a host calls it: key 0's container opened (what the platform learnt of it "
    "revalidated by one poll of its change watch, and the effective user read, the group too where it could "
    "decide the open), the key decoded, "
    "imported, exported, converted and imported into CNG (the platform shares the key built at the first import "
    "of the same bytes, with the PSS contexts it set up), RSA-PSS verify, every handle and block released";
const char kOpensslWork[] = "key loaded once before timing; per call: new EVP_PKEY_CTX, PSS parameters, verify";
const char kOpensslReusedWork[] =
    "key loaded and one EVP_PKEY_CTX per thread set up for PSS before timing; per call: verify only";

namespace {

void BM_ModuleSigVerify(benchmark::State& state) {
    state.SetLabel(kModuleWork);
    const ModuleExports& module = Context().module;
    for (auto _ : state) {
        if (!module.verifySignature(signature, sizeof signature, digest, sizeof digest, 0)) {
            state.SkipWithError("KELMSigVerification refused a good signature");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// A verifier that holds the loaded key: a context per call, as each independent verification needs.
void BM_OpensslSigVerify(benchmark::State& state) {
    state.SetLabel(kOpensslWork);
    for (auto _ : state) {
        pal::PkeyContextPtr context(EVP_PKEY_CTX_new(publicKey.get(), nullptr));
        bool ok = context != nullptr && InitVerifyPss(context.get()) &&
                  EVP_PKEY_verify(context.get(), signature, sizeof signature, digest, sizeof digest) == 1;
        if (!ok) {
            state.SkipWithError("EVP_PKEY_verify refused a good signature");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// The floor of the verification itself: nothing set up per call, as a verifier that keeps its context does.
void BM_OpensslReusedSigVerify(benchmark::State& state) {
    state.SetLabel(kOpensslReusedWork);
    pal::PkeyContextPtr context(EVP_PKEY_CTX_new(publicKey.get(), nullptr));
    if (context == nullptr || !InitVerifyPss(context.get())) {
        state.SkipWithError("cannot set up an EVP_PKEY_CTX for PSS");
        return;
    }
    for (auto _ : state) {
        if (EVP_PKEY_verify(context.get(), signature, sizeof signature, digest, sizeof digest) != 1) {
            state.SkipWithError("EVP_PKEY_verify refused a good signature");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

bool RegisterSignatureBenchmarks(std::string* error) {
    pal::PkeyPtr privateKey(LoadTestKey(AGENT_TEST_KEY0, true, error));
    publicKey.reset(LoadTestKey(AGENT_TEST_KEY0_PUBLIC, false, error));
    if (!privateKey || !publicKey) return false;
    RAND_bytes(digest, sizeof digest);
    if (!signing::SignDigestPss(privateKey.get(), digest, signature, sizeof signature)) {
        *error = "cannot sign with the test key";
        return false;
    }
    if (!Context().module.verifySignature(signature, sizeof signature, digest, sizeof digest, 0)) {
        *error = "KELMSigVerification refuses the benchmark's signature";
        return false;
    }
    for (int threads : {1, static_cast<int>(Context().cores)}) {
        benchmark::RegisterBenchmark("sig/module", BM_ModuleSigVerify)->Threads(threads)->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("sig/openssl", BM_OpensslSigVerify)->Threads(threads)->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("sig/openssl_reused", BM_OpensslReusedSigVerify)->Threads(threads)
            ->UseRealTime()->Unit(benchmark::kMicrosecond);
    }
    return true;
}
