// KELMIndexFileVerification on real files: each check with the exact trace lines it writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "SigningSupport.h"
#include "Win32Api.h"
#include "pal_testing.h"

namespace {

using IndexFile = VerificationTest;

const std::string kStart = Line(344, "Start to verify file(WINCNG_VERIFY)!");
const std::string kUseLocalKey = Line(410, "Use local key!");
const std::string kSuccess = Line(562, "Index verfify success");

std::vector<std::string> Opened(const std::string& path) { return {kStart, Line(360, path + " opened successfully.")}; }

std::vector<std::string> Sizes(long long fileSize, long long bodyLength) {
    return {Line(404, "index_sign_size = " + std::to_string(fileSize)),
            Line(405, "index_file_size = " + std::to_string(bodyLength))};
}

std::vector<std::string> Join(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes Body(size_t size) {
    Bytes body(size);
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<unsigned char>(i * 7 + 3);
    return body;
}

TEST_F(IndexFile, ContentChecksGiveTheirExactLines) {
    PrivateKey key0 = LoadTestKey(0);
    PrivateKey key1 = LoadTestKey(1);
    ASSERT_TRUE(key0 && key1);
    Bytes good = MakeIndexFile(key0.get(), Body(1000));
    Bytes badSignature = good;
    badSignature[300] ^= 0x01;
    Bytes tamperedBody = good;
    tamperedBody.back() ^= 0x80;
    Bytes signedByKey1 = MakeIndexFile(key1.get(), Body(1000));
    Bytes offsetAtEnd = MakeIndexFile(key0.get(), Body(56));
    offsetAtEnd[16] = 0x58;  // 600, the file size
    offsetAtEnd[17] = 0x02;
    Bytes offsetBeyond = offsetAtEnd;
    offsetBeyond[16] = 0xBC;  // 700
    Bytes offsetZero = MakeIndexFile(key0.get(), Body(100));
    offsetZero[16] = 0;
    offsetZero[17] = 0;

    struct Case {
        const char* name;
        Bytes contents;
        BOOL expected;
        std::vector<std::string> after;  // the lines after "opened successfully"
    } cases[] = {
        {"signed", good, TRUE, Join({Sizes(1544, 1000), {kUseLocalKey, kSuccess}})},
        {"bad-signature", badSignature, FALSE, Join({Sizes(1544, 1000), {kUseLocalKey}})},
        {"tampered-body", tamperedBody, FALSE, Join({Sizes(1544, 1000), {kUseLocalKey}})},
        {"signed-by-key1", signedByKey1, FALSE,
         Join({Sizes(1544, 1000), {kUseLocalKey, Line(413, "The key is different than the local key!")}})},
        {"offset-at-end", offsetAtEnd, FALSE, Sizes(600, 0)},
        {"offset-beyond-end", offsetBeyond, FALSE, Sizes(600, -100)},
        // The body is the whole file, signature field included, which no signature can cover.
        {"offset-zero", offsetZero, FALSE, Join({Sizes(644, 644), {kUseLocalKey}})},
        {"short-file", Bytes(good.begin(), good.begin() + 543), FALSE, {}},
        {"one-byte", Bytes{0x42}, FALSE, {}},
        {"empty", Bytes{}, FALSE, {Line(371, "filesize <= 0!")}},
    };
    for (const Case& c : cases) {
        std::string path = Path(c.name);
        WriteFile(path, c.contents);
        EXPECT_EQ(VerifyIndex(path), c.expected) << c.name;
        EXPECT_EQ(Traced(), Join({Opened(path), c.after})) << c.name;
    }
}

// Files of tens of megabytes are read and hashed whole like small ones: such a file verifies, and one changed byte
// anywhere, at the start of its body, in its middle or at its very end, makes it fail.
TEST_F(IndexFile, LargeFileVerifiesAndAChangedByteAnywhereIsSeen) {
    PrivateKey key0 = LoadTestKey(0);
    ASSERT_TRUE(key0);
    // Every 8-byte word holds its own index, so bytes read into the wrong place change the digest.
    Bytes body((48u << 20) + 777);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<unsigned char>((i / 8) >> (8 * (i % 8)));
    const Bytes good = MakeIndexFile(key0.get(), body);
    const std::string path = Path("large");
    const std::vector<std::string> sizes =
        Sizes(static_cast<long long>(good.size()), static_cast<long long>(body.size()));

    WriteFile(path, good);
    EXPECT_EQ(VerifyIndex(path), TRUE);
    EXPECT_EQ(Traced(), Join({Opened(path), sizes, {kUseLocalKey, kSuccess}}));

    for (size_t changed : {size_t{544}, good.size() / 2, (size_t{32} << 20) + 1, good.size() - 1}) {
        Bytes tampered = good;
        tampered[changed] ^= 0x01;
        WriteFile(path, tampered);
        EXPECT_EQ(VerifyIndex(path), FALSE) << "byte " << changed;
        EXPECT_EQ(Traced(), Join({Opened(path), sizes, {kUseLocalKey}})) << "byte " << changed;
    }
}

TEST_F(IndexFile, SizeLimitsAreTestedBeforeReading) {
    struct Case {
        const char* name;
        off_t size;
        std::vector<std::string> after;
    } cases[] = {
        {"too-large", 2147483648LL, {Line(376, "filesize >= LONG_MAX!")}},
        // The largest accepted size is read whole; its zero header then fails the key comparison.
        {"largest", 2147483647LL,
         Join({Sizes(2147483647LL, 2147483647LL),
               {kUseLocalKey, Line(413, "The key is different than the local key!")}})},
    };
    for (const Case& c : cases) {
        std::string path = Path(c.name);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, c.size), 0);
        close(fd);
        EXPECT_EQ(VerifyIndex(path), FALSE) << c.name;
        EXPECT_EQ(Traced(), Join({Opened(path), c.after})) << c.name;
        unlink(path.c_str());
    }
}

TEST_F(IndexFile, FilesThatCannotBeOpenedOrReadGiveTheirLines) {
    PrivateKey key0 = LoadTestKey(0);
    std::string path = Path("held");
    WriteFile(path, MakeIndexFile(key0.get(), Body(64)));

    // Opening does not wait for a writer: a FIFO reports size 0.
    std::string fifo = Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(VerifyIndex(fifo), FALSE);
    EXPECT_EQ(Traced(), Join({Opened(fifo), {Line(371, "filesize <= 0!")}}));

    std::string missing = Path("missing");
    EXPECT_EQ(VerifyIndex(missing), FALSE);
    EXPECT_EQ(Traced(), (std::vector<std::string>{kStart, Line(356, "Can't open " + missing + "!")}));

    std::u16string widePath(path.begin(), path.end());
    HANDLE held = CreateFileW(widePath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(VerifyIndex(path), FALSE);
    EXPECT_EQ(Traced(), (std::vector<std::string>{kStart, Line(356, "Can't open " + path + "!")}));
    CloseHandle(held);
    EXPECT_EQ(VerifyIndex(path), TRUE) << "the file is free again";
    Traced();

    struct Fault {
        const char* operation;
        std::vector<std::string> after;
    } faults[] = {
        {"GetFileSizeEx", {Line(365, "Can't get file size!")}},
        {"ReadFile", {Line(397, "Can't read " + path + ".")}},
        {"HeapAlloc", {}},  // no buffer for the file: refused without a line of its own
    };
    for (const Fault& fault : faults) {
        pal::testing::SetFault(fault.operation, 1, ERROR_ACCESS_DENIED);
        EXPECT_EQ(VerifyIndex(path), FALSE) << fault.operation;
        EXPECT_EQ(pal::testing::FaultHits(fault.operation), 1u) << fault.operation;
        pal::testing::ClearFaults();
        EXPECT_EQ(Traced(), Join({Opened(path), fault.after})) << fault.operation;
    }
    EXPECT_EQ(VerifyIndex(path), TRUE) << "every failure closed the file";
}

}  // namespace
