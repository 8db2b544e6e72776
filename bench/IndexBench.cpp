// Index file verification: the module's call in a child process against `openssl dgst -sha256` of the same file.
#include "Benchmarks.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

#include "Signing.h"

namespace {

constexpr long long kFileSize = 1LL << 30;
constexpr size_t kBodyOffset = index_file::kHeaderBytes;
constexpr size_t kChunk = 1 << 20;

std::string indexPath;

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

// The body is one random megabyte repeated: the hash does not care, and writing it stays cheap.
bool MakeIndexFile(const std::string& path, std::string* error) {
    PkeyPtr key(LoadTestKey(AGENT_TEST_KEY0, true, error));
    if (!key) return false;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot create " + path;
        return false;
    }
    std::vector<unsigned char> chunk(kChunk);
    RAND_bytes(chunk.data(), static_cast<int>(chunk.size()));
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = hash && EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) == 1;
    for (long long offset = kBodyOffset; ok && offset < kFileSize;) {
        size_t size = static_cast<size_t>(std::min<long long>(kChunk, kFileSize - offset));
        ok = WriteAll(fd, chunk.data(), size, offset) && EVP_DigestUpdate(hash.get(), chunk.data(), size) == 1;
        offset += static_cast<long long>(size);
    }
    unsigned char digest[32];
    unsigned int digestSize = 0;
    ok = ok && EVP_DigestFinal_ex(hash.get(), digest, &digestSize) == 1;
    std::vector<unsigned char> header(kBodyOffset, 0);
    if (ok && !index_file::SignHeader(key.get(), digest, kBodyOffset, header.data())) {
        *error = "cannot sign with the test key";
        ok = false;
    }
    ok = ok && WriteAll(fd, header.data(), header.size(), 0);
    if (close(fd) != 0) ok = false;
    if (!ok && error->empty()) *error = "cannot write " + path;
    return ok;
}

// Reads the file once in this process, so that every timed run finds it in the page cache.
bool WarmPageCache(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<char> buffer(kChunk);
    ssize_t got;
    while ((got = read(fd, buffer.data(), buffer.size())) > 0) {
    }
    close(fd);
    return got == 0;
}

// The file, made on first use (it takes seconds, so only when an index measure runs), its cache warmed, and the
// module's key container created by an untimed pass. False with a message.
bool IndexFixture(std::string* error) {
    static bool made = false;
    static std::string failure;
    if (made || !failure.empty()) {
        *error = failure;
        return made;
    }
    indexPath = Context().directory + "/index-1GiB.idx";
    made = MakeIndexFile(indexPath, &failure);
    if (made && !WarmPageCache(indexPath)) {
        failure = "cannot read " + indexPath;
        made = false;
    }
    if (made) {
        ProcessResult first = RunProcess({AGENT_HOST_PATH, "verify-index", indexPath});
        if (!first.ran || first.output.find("-> 1") == std::string::npos) {
            failure = "the module does not verify the benchmark's index file: " + first.output;
            made = false;
        }
    }
    *error = failure;
    return made;
}

// Runs `command` with the index file's path after it once per iteration, timing it and keeping its peak
// memory. It fails unless it exits 0 and, when `expectedOutput` is given, prints it.
void TimeProcessOverIndexFile(benchmark::State& state, std::vector<std::string> command, const char* expectedOutput) {
    std::string error;
    if (!IndexFixture(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    command.push_back(indexPath);
    long long peakRss = 0;
    for (auto _ : state) {
        ProcessResult result = RunProcess(command);
        if (!result.ran || result.exitStatus != 0 ||
            (expectedOutput != nullptr && result.output.find(expectedOutput) == std::string::npos)) {
            state.SkipWithError((command[0] + " " + command[1] + " failed: " + result.output).c_str());
            break;
        }
        state.SetIterationTime(result.seconds);
        peakRss = std::max(peakRss, result.peakRssBytes);
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
    state.counters["peak_rss_bytes"] = static_cast<double>(peakRss);
    state.counters["file_bytes"] = static_cast<double>(kFileSize);
}

void BM_ModuleVerifyIndex(benchmark::State& state) {
    TimeProcessOverIndexFile(state, {AGENT_HOST_PATH, "verify-index"}, "-> 1");
}

void BM_OpensslDgst(benchmark::State& state) {
    TimeProcessOverIndexFile(state, {"openssl", "dgst", "-sha256"}, nullptr);
}

}  // namespace

void RegisterIndexBenchmarks() {
    benchmark::RegisterBenchmark("index/module_verify", BM_ModuleVerifyIndex)
        ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("index/openssl_dgst", BM_OpensslDgst)
        ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
}

void RemoveIndexFile() {
    if (!indexPath.empty()) unlink(indexPath.c_str());
}
