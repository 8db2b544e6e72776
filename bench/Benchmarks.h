// The benchmark suite's parts: each registers its benchmarks, in the order they run.
#pragma once

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "BenchSupport.h"

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// The test keys, as the signer uses them: a PEM private key, or a PEM public key.
EVP_PKEY* LoadTestKey(const char* path, bool isPrivate, std::string* error);
// Sets up `context` (from EVP_PKEY_CTX_new on a loaded key) to verify such a signature.
bool InitVerifyPss(EVP_PKEY_CTX* context);

// The fixtures that take time (the index file, the service) are made when their first benchmark runs.
void RegisterIndexBenchmarks();
void RemoveIndexFile();
// False with a message when the signature cannot be made or the module refuses it.
bool RegisterSignatureBenchmarks(std::string* error);
void RegisterRpcBenchmarks();
void StopRpcFixtures();
void RegisterTraceBenchmarks();
