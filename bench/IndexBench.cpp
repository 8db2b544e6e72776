// Index file verification: the module's call in a child process (agent-host) beside `openssl dgst -verify` of a
// signature over the same file and, as the floor, `openssl dgst -sha256` (the hash alone). 1 MiB to 2 GiB - 1.
// Beside them the limit of all of it: SHA-256 on one core over data in the cache (`openssl speed`). At 1 GiB the
// module also runs after the machine has been idle for a while.
#include "Benchmarks.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <map>
#include <memory>
#include <vector>

#include "Signing.h"

namespace {

constexpr size_t kBodyOffset = index_file::kHeaderBytes;
constexpr size_t kChunk = 1 << 20;

struct IndexFile {
    std::string path;
    std::string signaturePath;  // the peer's signature: RSA-PSS over SHA-256 of the whole file
    std::string failure;
};
std::map<long long, IndexFile> indexFiles;

bool WriteAll(int fd, const unsigned char* data, size_t size, off_t offset) {
    while (size > 0) {
        ssize_t written = pwrite(fd, data, size, offset);
        if (written <= 0) return false;
        data += written;
        size -= static_cast<size_t>(written);
        offset += written;
    }
    return true;
}

bool Finish(EVP_MD_CTX* hash, unsigned char* digest) {
    unsigned int digestSize = 0;
    return EVP_DigestFinal_ex(hash, digest, &digestSize) == 1 && digestSize == 32;
}

// The body is one random megabyte repeated: the hash does not care, and writing it stays cheap.
bool MakeIndexFile(long long fileSize, const IndexFile& file, std::string* error) {
    pal::PkeyPtr key(LoadTestKey(AGENT_TEST_KEY0, true, error));
    if (!key) return false;
    int fd = open(file.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot create " + file.path;
        return false;
    }
    std::vector<unsigned char> chunk(kChunk);
    RAND_bytes(chunk.data(), static_cast<int>(chunk.size()));
    pal::MdContextPtr hash(EVP_MD_CTX_new());
    bool ok = hash && EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) == 1;
    for (long long offset = kBodyOffset; ok && offset < fileSize;) {
        size_t size = static_cast<size_t>(std::min<long long>(kChunk, fileSize - offset));
        ok = WriteAll(fd, chunk.data(), size, offset) && EVP_DigestUpdate(hash.get(), chunk.data(), size) == 1;
        offset += static_cast<long long>(size);
    }
    unsigned char digest[32];
    ok = ok && Finish(hash.get(), digest);
    std::vector<unsigned char> header(kBodyOffset, 0);
    if (ok && !index_file::SignHeader(key.get(), digest, kBodyOffset, header.data())) {
        *error = "cannot sign with the test key";
        ok = false;
    }
    ok = ok && WriteAll(fd, header.data(), header.size(), 0);
    // The peer signs the whole file, header included: reading it back also leaves it in the page cache.
    pal::MdContextPtr whole(EVP_MD_CTX_new());
    ok = ok && whole && EVP_DigestInit_ex(whole.get(), EVP_sha256(), nullptr) == 1;
    for (long long offset = 0; ok && offset < fileSize;) {
        ssize_t got = pread(fd, chunk.data(), chunk.size(), offset);
        ok = got > 0 && EVP_DigestUpdate(whole.get(), chunk.data(), static_cast<size_t>(got)) == 1;
        offset += got;
    }
    unsigned char signature[256];
    ok = ok && Finish(whole.get(), digest) && signing::SignDigestPss(key.get(), digest, signature, sizeof signature);
    if (close(fd) != 0) ok = false;
    int signatureFd = ok ? open(file.signaturePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
    ok = ok && signatureFd >= 0 && WriteAll(signatureFd, signature, sizeof signature, 0);
    if (signatureFd >= 0 && close(signatureFd) != 0) ok = false;
    if (!ok && error->empty()) *error = "cannot write " + file.path;
    return ok;
}

// The file of `size`, made on first use (the large ones take seconds, so only when a measure of them runs), in
// the page cache, and checked once untimed by the module (which also creates its key container). Null when it
// cannot be had, with the reason in `error`.
const IndexFile* IndexFixture(long long size, std::string* error) {
    auto found = indexFiles.find(size);
    if (found == indexFiles.end()) {
        IndexFile file;
        std::string base = Context().directory + "/index-" + std::to_string(size);
        file.path = base + ".idx";
        file.signaturePath = base + ".sig";
        if (MakeIndexFile(size, file, &file.failure)) {
            ProcessResult first = RunProcess({AGENT_HOST_PATH, "verify-index", file.path});
            if (!first.ran || first.output.find("-> 1") == std::string::npos) {
                file.failure = "the module does not verify the benchmark's index file: " + first.output;
            }
        }
        found = indexFiles.emplace(size, file).first;
    }
    *error = found->second.failure;
    return error->empty() ? &found->second : nullptr;
}

enum class Side { kModule, kModuleAfterIdle, kOpensslVerify, kHashOnly };

bool Succeeded(const ProcessResult& result, const char* expected) {
    return result.ran && result.exitStatus == 0 &&
           (expected == nullptr || result.output.find(expected) != std::string::npos);
}

// Runs the side's command over the file once untimed, then once per iteration, timing it and keeping its peak
// memory. It fails unless the command exits 0 and says the file is good. The untimed run makes every round
// measure alike, whatever ran before it: the module's buffer comes from memory that a verification has just
// given back. The after-idle side measures the other case, memory that nothing has touched for a while.
void BM_Index(benchmark::State& state, Side side) {
    const long long size = state.range(0);
    std::string error;
    const IndexFile* file = IndexFixture(size, &error);
    if (file == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<std::string> command;
    const char* expected = nullptr;
    switch (side) {
    case Side::kModule:
    case Side::kModuleAfterIdle:
        // Without the trace session in which agent-host hears why a call failed: it waits for the module's
        // provider before each command, about 40 ms a run that a host calling the export does not spend.
        command = {AGENT_HOST_PATH, "--quiet", "verify-index", file->path};
        expected = "-> 1";
        break;
    case Side::kOpensslVerify:
        command = {"openssl", "dgst", "-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt",
                   "rsa_pss_saltlen:" + std::to_string(signing::kSaltBytes), "-sigopt", "rsa_mgf1_md:sha256",
                   "-verify", AGENT_TEST_KEY0_PUBLIC, "-signature", file->signaturePath, file->path};
        expected = "Verified OK";
        break;
    case Side::kHashOnly:
        command = {"openssl", "dgst", "-sha256", file->path};
        break;
    }
    ProcessResult untimed = RunProcess(command);
    if (!Succeeded(untimed, expected)) {
        state.SkipWithError((command[0] + " " + command[1] + " failed: " + untimed.output).c_str());
        return;
    }
    long long peakRss = 0;
    double cpuSeconds = 0;
    for (auto _ : state) {
        if (side == Side::kModuleAfterIdle) sleep(kIndexIdleSeconds);
        ProcessResult result = RunProcess(command, true);
        if (!Succeeded(result, expected)) {
            state.SkipWithError((command[0] + " " + command[1] + " failed: " + result.output).c_str());
            break;
        }
        state.SetIterationTime(result.seconds);
        if (result.peakRssBytes < 0) {
            state.SkipWithError("GNU time did not report the peak memory");
            break;
        }
        peakRss = std::max(peakRss, result.peakRssBytes);
        cpuSeconds += result.cpuSeconds;
    }
    state.SetBytesProcessed(state.iterations() * size);
    state.counters["peak_rss_bytes"] = static_cast<double>(peakRss);
    state.counters["file_bytes"] = static_cast<double>(size);
    // Time on every processor the command used, beside the time it took: a side that spreads its work over
    // several cores shows here what it costs the machine.
    state.counters["cpu_seconds"] = state.iterations() > 0 ? cpuSeconds / static_cast<double>(state.iterations()) : 0;
}

// `openssl speed -evp sha256` over 16 KiB blocks for a second: its last line gives the rate in thousands of
// bytes a second, one column per block size.
void BM_Sha256Limit(benchmark::State& state) {
    double bytesPerSecond = 0;
    for (auto _ : state) {
        ProcessResult result = RunProcess({"openssl", "speed", "-seconds", "1", "-bytes", "16384", "-evp", "sha256"});
        size_t line = result.output.rfind("sha256");
        double thousands = 0;
        if (!result.ran || result.exitStatus != 0 || line == std::string::npos ||
            sscanf(result.output.c_str() + line, "sha256 %lfk", &thousands) != 1 || thousands <= 0) {
            state.SkipWithError(("openssl speed failed: " + result.output).c_str());
            break;
        }
        bytesPerSecond = thousands * 1000;
        state.SetIterationTime(result.seconds);
    }
    state.counters["limit_bytes_per_second"] = bytesPerSecond;
}

}  // namespace

void RegisterIndexBenchmarks() {
    benchmark::RegisterBenchmark("index/sha256_limit", BM_Sha256Limit)->UseManualTime()->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    for (long long size : kIndexSizes) {
        int iterations = size <= (1LL << 20) ? 10 : size <= (64LL << 20) ? 3 : 1;
        for (auto [name, side] : {std::pair{"index/module", Side::kModule},
                                  std::pair{"index/openssl_verify", Side::kOpensslVerify},
                                  std::pair{"index/openssl_hash", Side::kHashOnly}}) {
            benchmark::RegisterBenchmark(name, BM_Index, side)->Arg(size)->UseManualTime()->Iterations(iterations)
                ->Unit(benchmark::kMillisecond);
        }
        if (size == kIndexAfterIdleSize) {
            benchmark::RegisterBenchmark("index/module_after_idle", BM_Index, Side::kModuleAfterIdle)->Arg(size)
                ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        }
    }
}

void RemoveIndexFiles() {
    for (const auto& [size, file] : indexFiles) {
        unlink(file.path.c_str());
        unlink(file.signaturePath.c_str());
    }
    indexFiles.clear();
}
