// Loading and freeing the module many times, as a host that loads and unloads plugins does: the process keeps
// no handle, thread, TLS slot, vectored exception handler or heap block of it, and while it is loaded the
// host's exception handling is as it was.
#include <gtest/gtest.h>

#include <stdio.h>

#include "AgentModule.h"
#include "Interception.h"
#include "ProcessFootprint.h"

namespace {

constexpr int kCycles = 1000;
// The first cycles may leave what the system keeps once per process (caches of the loader and of the RPC
// runtime); they are not counted.
constexpr int kWarmUpCycles = 10;
// The module's own imports, kept loaded by the test so that their loads and unloads are not counted as the
// module's.
const wchar_t* const kSystemLibraries[] = {L"advapi32.dll", L"bcrypt.dll", L"crypt32.dll", L"ole32.dll",
                                           L"rpcrt4.dll"};

// Wine's CryptoAPI keeps one handle of every context acquired and released, with or without the module (a
// program of a few lines that only acquires and releases shows it), so the verifications here stop before a
// key is imported.
void CallEveryKindOfExport(AgentModule& module) {
    static const wchar_t kText[] = L"host text";
    module.trace(static_cast<int>(sizeof kText - sizeof(wchar_t)), kText);
    BYTE signature[256] = {};
    BYTE digest[32] = {};
    module.verifySignature(signature, sizeof signature - 1, digest, sizeof digest, 0);
    module.verifyIndex(L"Z:\\nonexistent\\agent-index.bin");
    // No server listens on either endpoint: both bindings are created, and each call fails over twice.
    BYTE reply = 1;
    int deviceStatus = 0;
    module.deviceStatus(nullptr, 1, &deviceStatus, &reply);
}

class ModuleLifetime : public ::testing::Test {
protected:
    void SetUp() override {
        for (const wchar_t* name : kSystemLibraries) {
            HMODULE library = LoadLibraryW(name);
            ASSERT_NE(library, nullptr) << Narrow(name);
            libraries_.push_back(library);
        }
        SetListeningLevel(0);
        Drain();
    }

    void TearDown() override {
        SetListeningLevel(-1);
        Drain();
        for (HMODULE library : libraries_) FreeLibrary(library);
    }

    // Loads and frees the module `cycles` times, with `withCalls` deciding whether each load calls exports.
    // Every cycle's own checks are made on the way; the recorded calls are dropped as they come.
    void Cycle(int cycles, bool withCalls, size_t handlersBeforeLoad) {
        for (int i = 0; i < cycles; ++i) {
            AgentModule module;
            ASSERT_TRUE(module.Loaded()) << "cycle " << i;
            if (i % 100 == 0) {
                // Nothing sits in the host's exception handling while the module is loaded.
                ASSERT_EQ(ProcessFootprint::Take().vectoredHandlers, handlersBeforeLoad) << "cycle " << i;
            }
            if (withCalls) CallEveryKindOfExport(module);
            module.Unload();
            Drain();
        }
    }

    void ExpectNothingLeftBehind(bool withCalls) {
        size_t handlersBeforeLoad = ProcessFootprint::Take().vectoredHandlers;
        Cycle(kWarmUpCycles, withCalls, handlersBeforeLoad);
        ProcessFootprint before = ProcessFootprint::Take();
        Cycle(kCycles, withCalls, handlersBeforeLoad);
        ProcessFootprint after = ProcessFootprint::Take();
        printf("%d load/unload cycles %s: before %s; after %s\n", kCycles,
               withCalls ? "with a call of each kind of export" : "without a call", before.Describe().c_str(),
               after.Describe().c_str());
        EXPECT_EQ(after.handles, before.handles);
        EXPECT_EQ(after.threads, before.threads);
        EXPECT_EQ(after.lowestFreeTlsSlot, before.lowestFreeTlsSlot);
        EXPECT_EQ(after.vectoredHandlers, before.vectoredHandlers);
        EXPECT_EQ(after.heapBlocks, before.heapBlocks);
    }

private:
    std::vector<HMODULE> libraries_;
};

TEST_F(ModuleLifetime, LoadAndFreeWithoutACallLeaveNothingBehind) { ExpectNothingLeftBehind(false); }

TEST_F(ModuleLifetime, LoadCallAndFreeLeaveNothingBehind) { ExpectNothingLeftBehind(true); }

}  // namespace
