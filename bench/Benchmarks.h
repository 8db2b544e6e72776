// The benchmark suite's parts: each registers its benchmarks, in the order they run.
#pragma once

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "BenchSupport.h"
#include "pal/host/openssl_pointers.h"

// The test keys, as the signer uses them: a PEM private key, or a PEM public key.
EVP_PKEY* LoadTestKey(const char* path, bool isPrivate, std::string* error);
// Sets up `context` (from EVP_PKEY_CTX_new on a loaded key) to verify such a signature.
bool InitVerifyPss(EVP_PKEY_CTX* context);

// Each timed benchmark runs at least this long a round; rounds repeat every measure, interleaved.
constexpr double kMinTime = 0.1;

// The scaling rows: client threads, trace writers and sessions, index file sizes.
constexpr int kRpcThreads[] = {1, 2, 4, 8, 16, 32};
constexpr int kRpcSizes[] = {64, 64 * 1024};
constexpr int kTraceWriters[] = {1, 2, 4, 8, 16};
constexpr int kTraceSessions[] = {0, 1, 3};
constexpr long long kIndexSizes[] = {1LL << 20, 64LL << 20, 1LL << 30, (2LL << 30) - 1};
// The size measured also after the machine has been idle, and how long. A virtual machine whose balloon reports
// free memory hands free 2 MiB blocks back to its host a few seconds after they were freed; the guest then pays
// the host for backing them again when they are next touched. After 10 s or more most tries here found them
// handed back.
constexpr long long kIndexAfterIdleSize = 1LL << 30;
constexpr unsigned kIndexIdleSeconds = 15;
// The session's buffer in the paced trace measure with every core busy.
constexpr long long kBusyCoresBufferBytes = 4LL << 20;

// The fixtures that take time (the index files, the service, the session daemon) are made when their first
// benchmark runs.
void RegisterIndexBenchmarks();
void RemoveIndexFiles();
// False with a message when the signature cannot be made or the module refuses it.
bool RegisterSignatureBenchmarks(std::string* error);
void RegisterRpcBenchmarks();
void StopRpcFixtures();
void RegisterTraceBenchmarks();
void StopTraceFixtures();

// What each side of the signature measure does on every call, for the output.
extern const char kModuleWork[];
extern const char kOpensslWork[];
extern const char kOpensslReusedWork[];
