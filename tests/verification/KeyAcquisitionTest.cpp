// Key acquisition and the signature check under injected faults: every trace slot with each caller's line
// numbers, the container fallbacks, and the release order of what a verification obtained.
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "SigningSupport.h"
#include "pal_testing.h"

namespace {

using KeyAcquisition = VerificationTest;

enum class Store { Ready, Empty, Missing, MissingWithMachineContainer };

struct FaultCase {
    const char* name;
    Store store;
    const char* operation;  // null: no fault
    unsigned nth;
    uint32_t code;
    int indexLine;  // 0: no line of its own
    int signatureLine;
    std::string text;
    BOOL expected;
    std::vector<std::string> releases;  // detached signature path
};

const std::vector<std::string> kAllReleased = {"CoTaskMemFree", "CoTaskMemFree", "BCryptDestroyKey",
                                               "BCryptCloseAlgorithmProvider", "LocalFree", "CryptDestroyKey",
                                               "CryptReleaseContext"};

const FaultCase kFaultCases[] = {
    {"success", Store::Ready, nullptr, 0, 0, 562, 796, "Index verfify success", TRUE, kAllReleased},
    {"decode-size", Store::Ready, "CryptDecodeObjectEx", 1, 0x8009310B, 422, 636,
     "Failed to parse public key. Error 0x8009310B", FALSE, {}},
    {"decode", Store::Ready, "CryptDecodeObjectEx", 2, 0x80093102, 434, 650,
     "Failed to parse public key. Error 0x80093102", FALSE, {"LocalFree"}},
    {"create-default", Store::Empty, "CryptAcquireContextW", 2, 0x5, 452, 670,
     "CryptAcquireContext(CRYPT_NEWKEYSET) failed. err=0x5.", FALSE, {"LocalFree"}},
    {"machine-create", Store::Missing, "CryptAcquireContextW", 2, 0x80090020, 477, 696,
     "CryptAcquireContext(CRYPT_MACHINE_KEYSET) failed. err=0x80090020.", FALSE, {"LocalFree"}},
    {"machine-open", Store::MissingWithMachineContainer, "CryptAcquireContextW", 3, 0x5, 477, 696,
     "CryptAcquireContext(CRYPT_MACHINE_KEYSET) failed. err=0x5.", FALSE, {"LocalFree"}},
    {"acquire", Store::Ready, "CryptAcquireContextW", 1, 0x80090020, 487, 707,
     "CryptAcquireContext failed. err=0x80090020.", FALSE, {"LocalFree"}},
    {"import", Store::Ready, "CryptImportPublicKeyInfo", 1, 0x80090005, 497, 718,
     "CryptImportPublicKeyInfo failed. err=0x80090005.", FALSE, {"LocalFree", "CryptReleaseContext"}},
    {"export-size", Store::Ready, "CryptExportKey", 1, 0x80090009, 504, 727, "CryptExportKey failed. err=0x80090009.",
     FALSE, {"LocalFree", "CryptDestroyKey", "CryptReleaseContext"}},
    {"export", Store::Ready, "CryptExportKey", 2, 0xEA, 514, 739, "CryptExportKey failed. err=0xea.", FALSE,
     {"CoTaskMemFree", "LocalFree", "CryptDestroyKey", "CryptReleaseContext"}},
    // Silent steps: no line of their own.
    {"no-block-for-key-info", Store::Ready, "LocalAlloc", 1, ERROR_NOT_ENOUGH_MEMORY, 0, 0, "", FALSE, {}},
    {"no-block-for-export", Store::Ready, "CoTaskMemAlloc", 1, ERROR_NOT_ENOUGH_MEMORY, 0, 0, "", FALSE,
     {"LocalFree", "CryptDestroyKey", "CryptReleaseContext"}},
    {"no-rsa-provider", Store::Ready, "BCryptOpenAlgorithmProvider", 1, 0xC0000225, 0, 0, "", FALSE,
     {"CoTaskMemFree", "LocalFree", "CryptDestroyKey", "CryptReleaseContext"}},
    {"no-block-for-cng-blob", Store::Ready, "CoTaskMemAlloc", 2, ERROR_NOT_ENOUGH_MEMORY, 0, 0, "", FALSE,
     {"CoTaskMemFree", "BCryptCloseAlgorithmProvider", "LocalFree", "CryptDestroyKey", "CryptReleaseContext"}},
    {"cng-import", Store::Ready, "BCryptImportKeyPair", 1, 0xC000000D, 0, 0, "", FALSE,
     {"CoTaskMemFree", "CoTaskMemFree", "BCryptCloseAlgorithmProvider", "LocalFree", "CryptDestroyKey",
      "CryptReleaseContext"}},
    {"verify-negative", Store::Ready, "BCryptVerifySignature", 1, 0xC000A000, 0, 0, "", FALSE, kAllReleased},
};

std::vector<std::string> Releases(const std::vector<std::string>& journal) {
    static const std::set<std::string> kReleases = {"CoTaskMemFree", "BCryptDestroyKey", "BCryptCloseAlgorithmProvider",
                                                    "LocalFree",     "CryptDestroyKey",  "CryptReleaseContext",
                                                    "BCryptDestroyHash", "HeapFree", "CloseHandle"};
    std::vector<std::string> names;
    for (const std::string& line : journal) {
        std::string name = line.substr(0, line.find(' '));
        if (kReleases.count(name) != 0) names.push_back(name);
    }
    return names;
}

class Slots : public KeyAcquisition, public ::testing::WithParamInterface<FaultCase> {
protected:
    void SetUp() override {
        KeyAcquisition::SetUp();
        key0_ = LoadTestKey(0);
        digest_ = Sha256(Bytes(64, 's'));
        signature_ = SignDigest(key0_.get(), digest_);
        indexPath_ = Path("index");
        WriteFile(indexPath_, MakeIndexFile(key0_.get(), Bytes(456, 'i')));
    }

    // Puts the user's key store into the case's state before each of the two callers runs.
    void PrepareStore(Store store) {
        std::string user = Path("user-" + std::to_string(round_++));
        std::string machine = Path("machine-" + std::to_string(round_));
        mkdir(machine.c_str(), 0700);
        setenv("PAL_MACHINE_KEYSTORE", machine.c_str(), 1);
        setenv("PAL_USER_KEYSTORE", user.c_str(), 1);
        if (store == Store::Ready || store == Store::Empty) mkdir(user.c_str(), 0700);
        // A first verification creates the default container, or the machine one when the user store is missing.
        if (store == Store::Ready || store == Store::MissingWithMachineContainer) {
            ASSERT_EQ(VerifySignature(signature_, digest_, 0), TRUE);
        }
        Traced();
    }

    void Inject(const FaultCase& c) {
        if (c.operation != nullptr) pal::testing::SetFault(c.operation, c.nth, c.code);
    }

    void ExpectFaultFired(const FaultCase& c) {
        if (c.operation != nullptr) {
            EXPECT_EQ(pal::testing::FaultHits(c.operation), 1u);
        }
        pal::testing::ClearFaults();
    }

    PrivateKey key0_;
    Bytes digest_;
    Bytes signature_;
    std::string indexPath_;
    int round_ = 0;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

TEST_P(Slots, DetachedSignatureTracesTheSlotAndReleasesInOrder) {
    const FaultCase& c = GetParam();
    PrepareStore(c.store);
    Inject(c);
    pal::testing::JournalBegin();
    EXPECT_EQ(VerifySignature(signature_, digest_, 0), c.expected);
    pal::testing::JournalEnd();
    ExpectFaultFired(c);
    std::vector<std::string> expected = {Line(609, "Start to verify signature(WINCNG_VERIFY)!")};
    if (c.signatureLine != 0) expected.push_back(Line(c.signatureLine, c.text));
    EXPECT_EQ(Traced(), expected);
    EXPECT_EQ(Releases(pal::testing::JournalEntries()), c.releases);
}

TEST_P(Slots, IndexFileTracesTheSlotWithItsOwnLines) {
    const FaultCase& c = GetParam();
    PrepareStore(c.store);
    Inject(c);
    EXPECT_EQ(VerifyIndex(indexPath_), c.expected);
    ExpectFaultFired(c);
    std::vector<std::string> expected = {
        Line(344, "Start to verify file(WINCNG_VERIFY)!"), Line(360, indexPath_ + " opened successfully."),
        Line(404, "index_sign_size = 1000"),           Line(405, "index_file_size = 456"),
        Line(410, "Use local key!")};
    if (c.indexLine != 0) expected.push_back(Line(c.indexLine, c.text));
    EXPECT_EQ(Traced(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Slots, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// A status that is neither success nor failure is traced with the thread's last error, not with the status.
void ExpectVerifyStatusLine(const std::string& line, int lineNumber) {
    std::string prefix = "[TavIndexVerify] BCryptVerifySignature failed. Error 0x";
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    std::string code = line.substr(prefix.size(), 8);
    EXPECT_EQ(code.find_first_not_of("0123456789ABCDEF"), std::string::npos) << line;
    EXPECT_NE(code, "00000103") << line;
    EXPECT_EQ(line.substr(prefix.size() + 8), " :" + std::to_string(lineNumber));
}

TEST_F(KeyAcquisition, PositiveVerifyStatusIsTracedWithTheLastError) {
    PrivateKey key0 = LoadTestKey(0);
    Bytes digest = Sha256(Bytes(8, 'p'));
    Bytes signature = SignDigest(key0.get(), digest);
    WriteFile(Path("index"), MakeIndexFile(key0.get(), Bytes(8, 'p')));

    pal::testing::SetPersistentFault("BCryptVerifySignature", 1, 0x00000103);
    EXPECT_EQ(VerifySignature(signature, digest, 0), FALSE);
    std::vector<std::string> lines = Traced();
    ASSERT_EQ(lines.size(), 2u);
    ExpectVerifyStatusLine(lines[1], 787);

    EXPECT_EQ(VerifyIndex(Path("index")), FALSE);
    lines = Traced();
    pal::testing::ClearFaults();
    ASSERT_EQ(lines.size(), 6u);
    ExpectVerifyStatusLine(lines[5], 557);
}

std::vector<std::string> AcquireCalls(const std::vector<std::string>& journal) {
    std::vector<std::string> calls;
    for (const std::string& line : journal) {
        if (line.rfind("CryptAcquireContextW ", 0) == 0) calls.push_back(line.substr(line.rfind(' ') + 1));
    }
    return calls;
}

TEST_F(KeyAcquisition, MissingDefaultContainerIsCreatedThenReopened) {
    PrivateKey key0 = LoadTestKey(0);
    Bytes digest = Sha256(Bytes(8, 'c'));
    Bytes signature = SignDigest(key0.get(), digest);
    for (const std::vector<std::string>& flags : {std::vector<std::string>{"0x0", "0x8"}, {"0x0"}}) {
        pal::testing::JournalBegin();
        EXPECT_EQ(VerifySignature(signature, digest, 0), TRUE);
        pal::testing::JournalEnd();
        EXPECT_EQ(AcquireCalls(pal::testing::JournalEntries()), flags);
    }
}

TEST_F(KeyAcquisition, MissingUserStoreLeadsToTheMachineContainer) {
    PrivateKey key0 = LoadTestKey(0);
    Bytes digest = Sha256(Bytes(8, 'm'));
    Bytes signature = SignDigest(key0.get(), digest);
    setenv("PAL_USER_KEYSTORE", Path("no-such-store").c_str(), 1);
    // Created on the first call; on the next its creation finds it and it is opened.
    for (const std::vector<std::string>& flags :
         {std::vector<std::string>{"0x0", "0x28"}, std::vector<std::string>{"0x0", "0x28", "0x20"}}) {
        pal::testing::JournalBegin();
        EXPECT_EQ(VerifySignature(signature, digest, 0), TRUE);
        pal::testing::JournalEnd();
        EXPECT_EQ(AcquireCalls(pal::testing::JournalEntries()), flags);
    }
    struct stat info;
    EXPECT_NE(stat(Path("no-such-store").c_str(), &info), 0) << "the user store is not created";
}

TEST_F(KeyAcquisition, IndexFileReleasesResourcesThenBufferAfterClosingTheFile) {
    PrivateKey key0 = LoadTestKey(0);
    WriteFile(Path("index"), MakeIndexFile(key0.get(), Bytes(10, 'r')));
    ASSERT_EQ(VerifyIndex(Path("index")), TRUE);  // creates the default container
    pal::testing::JournalBegin();
    EXPECT_EQ(VerifyIndex(Path("index")), TRUE);
    pal::testing::JournalEnd();
    EXPECT_EQ(Releases(pal::testing::JournalEntries()),
              (std::vector<std::string>{"CloseHandle", "CoTaskMemFree", "BCryptCloseAlgorithmProvider",
                                        "BCryptDestroyHash", "HeapFree", "CoTaskMemFree", "BCryptDestroyKey",
                                        "BCryptCloseAlgorithmProvider", "LocalFree", "CryptDestroyKey",
                                        "CryptReleaseContext", "HeapFree"}));
}

}  // namespace
