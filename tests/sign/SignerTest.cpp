// agent-sign as a person runs it: index files, detached signatures and table entries, checked with openssl.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SignTestSupport.h"

namespace {

Bytes Pattern(size_t size, unsigned seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>((i * 197 + seed) & 0xFF);
    return bytes;
}

Bytes Slice(const Bytes& bytes, size_t offset, size_t count) {
    return Bytes(bytes.begin() + static_cast<long>(offset), bytes.begin() + static_cast<long>(offset + count));
}

bool AllZero(const Bytes& bytes) {
    for (unsigned char byte : bytes) {
        if (byte != 0) return false;
    }
    return true;
}

std::string Hex(const Bytes& bytes) {
    std::string text;
    char pair[3];
    for (unsigned char byte : bytes) {
        snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

class SignerTest : public ::testing::Test {
protected:
    ScratchDirectory dir_{"sign"};
};

TEST_F(SignerTest, IndexFileHasTheLayoutAndASignatureOpensslVerifies) {
    const Bytes modulus = Slice(PublicKeyDer(TestKey("key0.pub.pem"), true), 33, 256);
    for (unsigned offset : {544u, 545u, 4096u, 65535u}) {
        SCOPED_TRACE("body offset " + std::to_string(offset));
        const Bytes body = Pattern(3000 + offset % 7, offset);
        WriteBytes(dir_ / "body", body);
        std::vector<std::string> arguments = {"index", "--key", TestKey("key0.pem"), "--body", dir_ / "body", "--out",
                                              dir_ / "index"};
        if (offset != 544) arguments.insert(arguments.end(), {"--body-offset", std::to_string(offset)});
        RunResult result = RunSigner(arguments);
        ASSERT_EQ(result.status, 0) << result.err;

        const Bytes index = ReadBytes(dir_ / "index");
        ASSERT_EQ(index.size(), offset + body.size());
        EXPECT_TRUE(AllZero(Slice(index, 0, 16)));
        EXPECT_EQ(index[16] | (index[17] << 8), static_cast<int>(offset));
        EXPECT_TRUE(AllZero(Slice(index, 18, 14)));
        EXPECT_EQ(Slice(index, 32, 256), modulus) << "the signer's modulus is key 0's";
        EXPECT_TRUE(AllZero(Slice(index, 544, offset - 544))) << "padding up to the body";
        EXPECT_EQ(Slice(index, offset, body.size()), body);

        // Independently: the digest of the body as the verifier takes it (from the offset to the end).
        WriteBytes(dir_ / "signed-range", Slice(index, offset, index.size() - offset));
        DigestWithOpenssl(dir_ / "signed-range", dir_ / "digest");
        WriteBytes(dir_ / "signature", Slice(index, 288, 256));
        EXPECT_TRUE(VerifiesWithOpenssl(TestKey("key0.pub.pem"), dir_ / "digest", dir_ / "signature", 8));
        EXPECT_FALSE(VerifiesWithOpenssl(TestKey("key1.pub.pem"), dir_ / "digest", dir_ / "signature", 8));
    }
}

TEST_F(SignerTest, DetachedSignaturesUseAnEightByteSalt) {
    const Bytes content = Pattern(100000, 3);
    WriteBytes(dir_ / "content", content);
    DigestWithOpenssl(dir_ / "content", dir_ / "digest");
    const std::string hex = Hex(ReadBytes(dir_ / "digest"));

    struct Case {
        const char* what;
        std::vector<std::string> source;
    };
    const Case cases[] = {
        {"hex digest", {"--digest", hex}},
        {"upper-case hex digest", {"--digest", [&] {
             std::string upper = hex;
             for (char& c : upper) c = static_cast<char>(toupper(c));
             return upper;
         }()}},
        {"digest file", {"--digest-file", dir_ / "digest"}},
        {"file", {"--file", dir_ / "content"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"sign", "--key", TestKey("key1.pem"), "--out", dir_ / "sig"};
        arguments.insert(arguments.end(), c.source.begin(), c.source.end());
        RunResult result = RunSigner(arguments);
        ASSERT_EQ(result.status, 0) << c.what << ": " << result.err;
        EXPECT_EQ(ReadBytes(dir_ / "sig").size(), 256u) << c.what;
        EXPECT_TRUE(VerifiesWithOpenssl(TestKey("key1.pub.pem"), dir_ / "digest", dir_ / "sig", 8)) << c.what;
        for (int otherSalt : {0, 20, 32}) {
            EXPECT_FALSE(VerifiesWithOpenssl(TestKey("key1.pub.pem"), dir_ / "digest", dir_ / "sig", otherSalt))
                << c.what << ", salt " << otherSalt;
        }
        EXPECT_FALSE(VerifiesWithOpenssl(TestKey("key0.pub.pem"), dir_ / "digest", dir_ / "sig", 8)) << c.what;
    }
}

TEST_F(SignerTest, TableEntryIsTheDerSubjectPublicKeyInfo) {
    RunResult toDer = RunOpenssl({"pkey", "-in", TestKey("key1.pem"), "-outform", "DER", "-out", dir_ / "key1.der"});
    ASSERT_EQ(toDer.status, 0) << toDer.err;
    const Bytes expected = PublicKeyDer(TestKey("key1.pub.pem"), true);
    ASSERT_EQ(expected.size(), 294u);

    for (const std::string& key : {TestKey("key1.pub.pem"), TestKey("key1.pem"), dir_ / "key1.der"}) {
        RunResult hex = RunSigner({"table-entry", "--key", key});
        ASSERT_EQ(hex.status, 0) << key << ": " << hex.err;
        EXPECT_EQ(hex.out, Hex(expected) + "\n") << key;

        RunResult c = RunSigner({"table-entry", "--key", key, "--c"});
        ASSERT_EQ(c.status, 0) << key << ": " << c.err;
        EXPECT_EQ(BytesOfInitializer(c.out), expected) << key;
    }
}

TEST_F(SignerTest, KeysTheModuleCannotUseAreRefused) {
    for (const UnusableKey& key : UnusableKeys()) {
        WriteBytes(dir_ / "body", Pattern(10, 1));
        const std::vector<std::vector<std::string>> commands = {
            {"index", "--key", key.privatePem, "--body", dir_ / "body", "--out", dir_ / "out"},
            {"sign", "--key", key.privatePem, "--file", dir_ / "body", "--out", dir_ / "out"},
            {"table-entry", "--key", key.publicPem},
        };
        for (const std::vector<std::string>& command : commands) {
            RunResult result = RunSigner(command);
            EXPECT_EQ(result.status, 1) << key.what << ", " << command[0];
            EXPECT_NE(result.err.find(command[2]), std::string::npos) << result.err;
            EXPECT_NE(result.err.find(key.what), std::string::npos) << result.err;
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(DirectoryEntries(dir_.Path()), std::vector<std::string>{"body"}) << "no output, not even a temporary";
        }
    }
}

TEST_F(SignerTest, BadInputsFailClearlyAndLeaveTheOldOutput) {
    const Bytes previous = {'o', 'l', 'd'};
    WriteBytes(dir_ / "body", Pattern(10, 1));
    WriteBytes(dir_ / "empty", {});
    WriteBytes(dir_ / "short-digest", Pattern(31, 1));
    WriteBytes(dir_ / "long-digest", Pattern(33, 1));
    const std::string key = TestKey("key0.pem");
    const std::string out = dir_ / "out";
    const std::string hex(64, 'a');

    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {{"index", "--key", dir_ / "absent.pem", "--body", dir_ / "body", "--out", out}, 1, "absent.pem"},
        {{"index", "--key", key, "--body", dir_ / "absent", "--out", out}, 1, "absent': No such file"},
        {{"index", "--key", key, "--body", dir_ / "empty", "--out", out}, 1, "empty': is empty"},
        {{"index", "--key", key, "--body", dir_.Path(), "--out", out}, 1, "is a directory"},
        {{"index", "--key", TestKey("key0.pub.pem"), "--body", dir_ / "body", "--out", out}, 1, "is a public key"},
        {{"index", "--key", dir_ / "body", "--body", dir_ / "body", "--out", out}, 1, "not a key"},
        {{"index", "--key", key, "--body", dir_ / "body", "--out", out, "--body-offset", "0"}, 2, "--body-offset 0"},
        {{"index", "--key", key, "--body", dir_ / "body", "--out", out, "--body-offset", "543"}, 2, "signature"},
        {{"index", "--key", key, "--body", dir_ / "body", "--out", out, "--body-offset", "65536"}, 2, "65535"},
        {{"index", "--key", key, "--body", dir_ / "body", "--out", out, "--body-offset", "6x"}, 2, "'6x'"},
        {{"index", "--key", key, "--body", dir_ / "body"}, 2, "missing --out"},
        {{"index", "--key", key, "--body", dir_ / "body", "--out", dir_ / "absent-dir/out"}, 1, "absent-dir/out"},
        {{"index", "--key", key, "--body", dir_ / "body", "--out", dir_.Path()}, 1, "is a directory"},
        {{"sign", "--key", key, "--out", out}, 2, "exactly one of"},
        {{"sign", "--key", key, "--digest", hex, "--file", dir_ / "body", "--out", out}, 2, "exactly one of"},
        {{"sign", "--key", key, "--digest", hex.substr(1), "--out", out}, 2, "not 64 hexadecimal digits"},
        {{"sign", "--key", key, "--digest", hex.substr(1) + "g", "--out", out}, 2, "not 64 hexadecimal digits"},
        {{"sign", "--key", key, "--digest-file", dir_ / "short-digest", "--out", out}, 1, "short-digest"},
        {{"sign", "--key", key, "--digest-file", dir_ / "long-digest", "--out", out}, 1, "long-digest"},
        {{"sign", "--key", key, "--file", dir_ / "absent", "--out", out}, 1, "absent': No such file"},
        {{"sign", "--key", key, "--digest", hex, "--out", out, "--out", out}, 2, "given twice"},
        {{"sign", "--key", key, "--digest", hex, "--out", out, "--verbose"}, 2, "unknown option '--verbose'"},
        {{"table-entry"}, 2, "missing --key"},
        {{"table-entry", "--key", dir_ / "absent.pem"}, 1, "absent.pem"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{}, 2, "usage: agent-sign"},
    };
    for (const Case& c : cases) {
        std::string commandLine;
        for (const std::string& argument : c.arguments) commandLine += argument + " ";
        WriteBytes(out, previous);
        RunResult result = RunSigner(c.arguments);
        EXPECT_EQ(result.status, c.status) << commandLine;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << commandLine << "\n" << result.err;
        EXPECT_EQ(ReadBytes(out), previous) << commandLine << ": the old output is kept";
        EXPECT_EQ(DirectoryEntries(dir_.Path()),
                  (std::vector<std::string>{"body", "empty", "long-digest", "out", "short-digest"}))
            << commandLine << ": no temporary file is left";
    }
}

TEST_F(SignerTest, SuccessReplacesTheOldOutputWhole) {
    WriteBytes(dir_ / "out", Pattern(5000, 9));
    WriteBytes(dir_ / "body", Pattern(10, 1));
    RunResult result =
        RunSigner({"sign", "--key", TestKey("key0.pem"), "--file", dir_ / "body", "--out", dir_ / "out"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(ReadBytes(dir_ / "out").size(), 256u);
    EXPECT_EQ(DirectoryEntries(dir_.Path()), (std::vector<std::string>{"body", "out"}));
}

TEST_F(SignerTest, EveryCommandHasHelp) {
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"index", "--help"}, {"sign", "--help"}, {"table-entry", "-h"}}) {
        RunResult result = RunSigner(arguments);
        EXPECT_EQ(result.status, 0) << arguments[0];
        EXPECT_EQ(result.out.rfind("usage: agent-sign", 0), 0u) << result.out;
        EXPECT_EQ(result.err, "");
    }
    EXPECT_NE(RunSigner({"index", "--help"}).out.find("--body-offset"), std::string::npos);
    EXPECT_NE(RunSigner({"sign", "--help"}).out.find("--digest-file"), std::string::npos);
}

}  // namespace
