// Both verification exports over the table of cases that the linux build answers too (cases.txt, made by
// make-verification-cases.sh on the same files): every row must give the table's answer, with the start line
// and, only for a good signature, the success line. Then the files that cannot be opened.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "AgentModule.h"
#include "Interception.h"

namespace {

using Bytes = std::vector<BYTE>;

const std::wstring kIndexStart = L"[TavIndexVerify] Start to verify file(WINCNG_VERIFY)! :344";
const std::wstring kIndexSuccess = L"[TavIndexVerify] Index verfify success :562";
const std::wstring kSignatureStart = L"[TavIndexVerify] Start to verify signature(WINCNG_VERIFY)! :609";
const std::wstring kSignatureSuccess = L"[TavIndexVerify] Index verfify success :796";

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::wstring CasePath(const std::string& name) { return Settings().cases + L"\\" + Widen(name); }

bool ReadBytes(const std::wstring& path, Bytes* bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BYTE chunk[4096];
    DWORD count = 0;
    bool ok = true;
    while ((ok = ReadFile(file, chunk, sizeof chunk, &count, nullptr) != FALSE) && count > 0) {
        bytes->insert(bytes->end(), chunk, chunk + count);
    }
    CloseHandle(file);
    return ok;
}

struct Row {
    std::string kind;  // index or signature
    std::string name;
    std::string file;  // the index file, or the signature
    std::string digest;
    int keyIndex = 0;
    BOOL expected = FALSE;
};

// One row per line: "index NAME FILE EXPECTED" or "signature NAME SIGNATURE DIGEST KEY-INDEX EXPECTED".
std::vector<Row> ReadTable(std::string* error) {
    std::vector<Row> rows;
    std::ifstream in(Narrow(Settings().cases + L"\\cases.txt"));
    if (!in) {
        *error = "cannot read cases.txt in " + Narrow(Settings().cases);
        return rows;
    }
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        Row row;
        words >> row.kind >> row.name >> row.file;
        if (row.kind == "signature") words >> row.digest >> row.keyIndex;
        words >> row.expected;
        if (words.fail() || (row.kind != "index" && row.kind != "signature")) {
            *error = "malformed row: " + line;
            return rows;
        }
        rows.push_back(row);
    }
    return rows;
}

class Verification : public ::testing::Test {
protected:
    void SetUp() override {
        SetListeningLevel(4);
        Drain();
    }
    void TearDown() override {
        module_.Unload();
        SetListeningLevel(-1);
        Drain();
    }
    AgentModule module_;
};

TEST_F(Verification, EveryCaseOfTheTableGivesItsAnswer) {
    ASSERT_TRUE(module_.Loaded());
    std::string error;
    std::vector<Row> rows = ReadTable(&error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_FALSE(rows.empty());
    Drain();
    for (const Row& row : rows) {
        BOOL result;
        const std::wstring* start;
        const std::wstring* success;
        if (row.kind == "index") {
            result = module_.verifyIndex(CasePath(row.file).c_str());
            start = &kIndexStart;
            success = &kIndexSuccess;
        } else {
            Bytes signature;
            Bytes digest;
            ASSERT_TRUE(ReadBytes(CasePath(row.file), &signature)) << row.name;
            ASSERT_TRUE(ReadBytes(CasePath(row.digest), &digest)) << row.name;
            result = module_.verifySignature(signature.empty() ? nullptr : signature.data(),
                                             static_cast<DWORD>(signature.size()),
                                             digest.empty() ? nullptr : digest.data(),
                                             static_cast<DWORD>(digest.size()), row.keyIndex);
            start = &kSignatureStart;
            success = &kSignatureSuccess;
        }
        EXPECT_EQ(result, row.expected) << row.kind << " " << row.name;
        std::vector<std::wstring> messages = Messages(Drain());
        ASSERT_FALSE(messages.empty()) << row.name;
        EXPECT_EQ(messages.front(), *start) << row.name;
        EXPECT_EQ(messages.back() == *success, row.expected == TRUE) << row.name;
        if (row.name == "index-largest") {
            EXPECT_EQ(messages.back(), L"[TavIndexVerify] The key is different than the local key! :413")
                << "read whole, then compared";
        }
    }
}

TEST_F(Verification, AFileThatCannotBeOpenedIsRefused) {
    ASSERT_TRUE(module_.Loaded());
    std::wstring missing = Settings().scratch + L"\\no-such-index";
    EXPECT_EQ(module_.verifyIndex(missing.c_str()), FALSE);
    EXPECT_EQ(Messages(Drain()), (std::vector<std::wstring>{kIndexStart, L"[TavIndexVerify] Can't open " + missing + L"! :356"}));

    // Another handle without sharing holds the file.
    std::wstring good = CasePath("index-signed");
    HANDLE held = CreateFileW(good.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(module_.verifyIndex(good.c_str()), FALSE);
    EXPECT_EQ(Messages(Drain()), (std::vector<std::wstring>{kIndexStart, L"[TavIndexVerify] Can't open " + good + L"! :356"}));
    CloseHandle(held);
    EXPECT_EQ(module_.verifyIndex(good.c_str()), TRUE) << "free again";
}

}  // namespace
