// A host that exits while its other threads are inside the module's exports: verifications of an index file
// and of a detached signature, trace text and service calls, with one verification held inside the platform's
// signature check. Exits with status 0 unless the process dies on the way out.
//
// usage: exit_while_verifying INDEX_FILE SIGNATURE_FILE DIGEST_FILE
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "AgentExports.h"
#include "ModuleHost.h"
#include "pal_testing.h"

namespace {

std::vector<BYTE> ReadAll(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: exit_while_verifying INDEX_FILE SIGNATURE_FILE DIGEST_FILE\n");
        return 2;
    }
    const std::string indexPath = argv[1];
    const std::u16string widePath(indexPath.begin(), indexPath.end());
    const std::vector<BYTE> signature = ReadAll(argv[2]);
    const std::vector<BYTE> digest = ReadAll(argv[3]);
    // Never unloaded: the process ends with it, as a host that exits without unloading it.
    const LoadedModule& module = *new LoadedModule;
    if (!module.IsLoaded()) {
        fprintf(stderr, "exit_while_verifying: %s\n", module.Error().c_str());
        return 2;
    }
    auto verifyIndex = module.Get<decltype(KELMIndexFileVerification)>("KELMIndexFileVerification");
    auto verifySignature = module.Get<decltype(KELMSigVerification)>("KELMSigVerification");
    auto trace = module.Get<decltype(TraceOutput)>("TraceOutput");
    auto deviceStatus = module.Get<decltype(RpcGetNBDeviceStatusFunc)>("RpcGetNBDeviceStatusFunc");
    if (verifyIndex(widePath.c_str()) != TRUE ||
        verifySignature(signature.data(), static_cast<DWORD>(signature.size()), digest.data(),
                        static_cast<DWORD>(digest.size()), 0) != TRUE) {
        fprintf(stderr, "exit_while_verifying: the files do not verify\n");
        return 2;
    }

    // The next signature check holds its thread well past the exit.
    pal::testing::SetPausingFault("BCryptVerifySignature", 1, 10000);
    std::atomic<int> running{0};
    constexpr int kThreads = 8;
    for (int t = 0; t < kThreads; ++t) {
        std::thread([&, t] {
            ++running;
            for (int i = 0;; ++i) {
                switch ((t + i) % 4) {
                case 0: verifyIndex(widePath.c_str()); break;
                case 1:
                    verifySignature(signature.data(), static_cast<DWORD>(signature.size()), digest.data(),
                                    static_cast<DWORD>(digest.size()), 0);
                    break;
                case 2: trace(10, u"exit-test"); break;
                case 3: {
                    int status = 0;
                    BYTE reply = 0;
                    deviceStatus(nullptr, 1, &status, &reply);
                    break;
                }
                }
            }
        }).detach();
    }
    while (running.load() < kThreads || pal::testing::FaultHits("BCryptVerifySignature") == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    exit(0);
}
