// agent-sign as a person runs it: index files, detached signatures and table entries, checked with openssl.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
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
        {{"index", "--key", key, "--body", dir_ / "body"}, 2, "--out is required"},
        {{"index", "--key", key, "--body", dir_ / "body", "--out", dir_ / "absent-dir/out"}, 1, "absent-dir/out"},
        {{"index", "--key", key, "--body", dir_ / "body", "--out", dir_.Path()}, 1, "is a directory"},
        {{"sign", "--key", key, "--out", out}, 2, "exactly one of"},
        {{"sign", "--key", key, "--digest", hex, "--file", dir_ / "body", "--out", out}, 2, "exactly one of"},
        {{"sign", "--key", key, "--digest", hex.substr(1), "--out", out}, 2, "not 64 hexadecimal digits"},
        {{"sign", "--key", key, "--digest", hex.substr(1) + "g", "--out", out}, 2, "not 64 hexadecimal digits"},
        {{"sign", "--key", key, "--digest-file", dir_ / "short-digest", "--out", out}, 1, "short-digest"},
        {{"sign", "--key", key, "--digest-file", dir_ / "long-digest", "--out", out}, 1, "long-digest"},
        {{"sign", "--key", key, "--file", dir_ / "absent", "--out", out}, 1, "absent': No such file"},
        {{"sign", "--key", key, "--digest", hex, "--out", out, "--out", out}, 2, "--out: At Most 1"},
        {{"sign", "--key", key, "--digest", hex, "--out", out, "--verbose"}, 2, "unknown option '--verbose'"},
        {{"table-entry"}, 2, "--key is required"},
        {{"sign", "--key", key, "--passin", "secret", "--digest", hex, "--out", out}, 2, "--passin 'secret': give"},
        {{"sign", "--key", key, "--passin", "env:AGENT_SIGN_TEST_UNSET", "--digest", hex, "--out", out}, 2, "not set"},
        {{"verify", "--key", key, "--index", out, "--digest", hex}, 2, "--index takes no digest"},
        {{"verify", "--key", key}, 2, "either --index FILE or --signature SIG"},
        {{"table-entry", "--key", dir_ / "absent.pem"}, 1, "absent.pem"},
        {{"sign", "--key", key, "--digest", hex, "--outt", out}, 2, "unknown option '--outt'"},
        {{"--frobnicate"}, 2, "unknown option '--frobnicate'"},
        {{"verify", "--key", key, "--index", "-"}, 2, "--index -: an index file is checked where it lies"},
        {{"sign", "--key", key, "--passin", "stdin", "--file", "-", "--out", out}, 2,
         "--passin stdin and --file - would both read standard input"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{}, 2, "A subcommand is required"},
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

// The output is written through the path given: links are followed, and what a rename would destroy is refused.
TEST_F(SignerTest, OutputIsWrittenThroughItsPath) {
    WriteBytes(dir_ / "body", Pattern(10, 1));
    WriteBytes(dir_ / "old", {'o', 'l', 'd'});
    ASSERT_EQ(symlink("old", (dir_ / "to-old").c_str()), 0);
    ASSERT_EQ(symlink("new", (dir_ / "to-new").c_str()), 0);
    ASSERT_EQ(symlink("to-new", (dir_ / "to-to-new").c_str()), 0);
    struct Case {
        std::string out;
        std::string written;  // the regular file that holds the signature afterwards
    };
    for (const Case& c : {Case{dir_ / "to-old", dir_ / "old"}, Case{dir_ / "to-to-new", dir_ / "new"}}) {
        RunResult result = RunSigner({"sign", "--key", TestKey("key0.pem"), "--file", dir_ / "body", "--out", c.out});
        ASSERT_EQ(result.status, 0) << c.out << ": " << result.err;
        EXPECT_EQ(ReadBytes(c.written).size(), 256u) << c.out;
        struct stat status;
        ASSERT_EQ(lstat(c.out.c_str(), &status), 0);
        EXPECT_TRUE(S_ISLNK(status.st_mode)) << c.out << " is still a link";
    }
    EXPECT_EQ(DirectoryEntries(dir_.Path()), (std::vector<std::string>{"body", "new", "old", "to-new", "to-old", "to-to-new"}));
}

TEST_F(SignerTest, OutputsThatAreNotRegularFilesOrAreInputsAreRefused) {
    WriteBytes(dir_ / "body", Pattern(10, 1));
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    WriteBytes(dir_ / "digest", Pattern(32, 2));
    ASSERT_EQ(symlink("body", (dir_ / "to-body").c_str()), 0);
    const std::string key = TestKey("key0.pem");
    struct Case {
        std::vector<std::string> arguments;
        const char* message;
    };
    const Case cases[] = {
        {{"index", "--key", key, "--body", dir_ / "body", "--out", dir_ / "fifo"}, "is not a regular file"},
        {{"sign", "--key", key, "--file", dir_ / "body", "--out", "/dev/full"}, "is not a regular file"},
        {{"sign", "--key", key, "--file", dir_ / "body", "--out", "/dev/null"}, "is not a regular file"},
        {{"index", "--key", key, "--body", dir_ / "body", "--out", dir_ / "body"}, "is the input"},
        {{"index", "--key", key, "--body", dir_ / "to-body", "--out", dir_ / "body"}, "is the input"},
        {{"sign", "--key", key, "--file", dir_ / "body", "--out", dir_ / "to-body"}, "is the input"},
        {{"sign", "--key", key, "--digest-file", dir_ / "digest", "--out", dir_ / "digest"}, "is the input"},
        {{"sign", "--key", key, "--digest", std::string(64, 'a'), "--out", key}, "is the input"},
    };
    const Bytes body = ReadBytes(dir_ / "body");
    for (const Case& c : cases) {
        RunResult result = RunSigner(c.arguments);
        EXPECT_EQ(result.status, 1) << c.arguments.back();
        EXPECT_NE(result.err.find(c.message), std::string::npos) << c.arguments.back() << ": " << result.err;
        EXPECT_EQ(ReadBytes(dir_ / "body"), body);
    }
    struct stat status;
    ASSERT_EQ(lstat((dir_ / "fifo").c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    EXPECT_EQ(DirectoryEntries(dir_.Path()), (std::vector<std::string>{"body", "digest", "fifo", "to-body"}));
}

// "-" is standard input for the content and standard output for the result.
TEST_F(SignerTest, StandardInputAndOutput) {
    const Bytes body = Pattern(5000, 3);
    WriteBytes(dir_ / "body", body);
    const std::string signer = AGENT_SIGN_PATH;
    const std::string key = TestKey("key0.pem");
    for (const char* out : {"-", "/dev/stdout"}) {
        RunResult index = ::Run({"/bin/sh", "-c",
                               "exec \"$0\" index --key \"$1\" --body - --out \"$2\" <\"$3\" >\"$4\"", signer, key,
                               out, dir_ / "body", dir_ / "piped.idx"});
        ASSERT_EQ(index.status, 0) << index.err;
        RunResult direct = RunSigner({"index", "--key", key, "--body", dir_ / "body", "--out", dir_ / "direct.idx"});
        ASSERT_EQ(direct.status, 0) << direct.err;
        const Bytes piped = ReadBytes(dir_ / "piped.idx");
        ASSERT_EQ(piped.size(), 544 + body.size()) << out;
        EXPECT_EQ(Slice(piped, 0, 288), Slice(ReadBytes(dir_ / "direct.idx"), 0, 288)) << out;
        EXPECT_EQ(Slice(piped, 544, body.size()), body) << out;
    }
    RunResult sign = ::Run({"/bin/sh", "-c", "exec \"$0\" sign --key \"$1\" --file - --out - <\"$2\" >\"$3\"", signer,
                          key, dir_ / "body", dir_ / "piped.sig"});
    ASSERT_EQ(sign.status, 0) << sign.err;
    DigestWithOpenssl(dir_ / "body", dir_ / "digest");
    EXPECT_TRUE(VerifiesWithOpenssl(TestKey("key0.pub.pem"), dir_ / "digest", dir_ / "piped.sig", 8));

    RunResult failed = ::Run({"/bin/sh", "-c", "exec \"$0\" index --key \"$1\" --body - --out - </dev/null >\"$2\"",
                            signer, key, dir_ / "empty.idx"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(ReadBytes(dir_ / "empty.idx").size(), 0u) << "a failure writes nothing to standard output";
}

TEST_F(SignerTest, VerifyChecksIndexFilesAndSignaturesAsTheModuleDoes) {
    const std::string key0 = TestKey("key0.pem");
    const std::string public0 = TestKey("key0.pub.pem");
    WriteBytes(dir_ / "body", Pattern(3000, 5));
    ASSERT_EQ(RunSigner({"index", "--key", key0, "--body", dir_ / "body", "--out", dir_ / "signed.idx"}).status, 0);
    ASSERT_EQ(RunSigner({"sign", "--key", key0, "--file", dir_ / "body", "--out", dir_ / "body.sig"}).status, 0);
    Bytes tampered = ReadBytes(dir_ / "signed.idx");
    tampered[600] ^= 1;
    WriteBytes(dir_ / "tampered.idx", tampered);
    Bytes noBody = ReadBytes(dir_ / "signed.idx");
    noBody.resize(544);
    WriteBytes(dir_ / "no-body.idx", noBody);
    WriteBytes(dir_ / "short.idx", Pattern(543, 1));
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* message;  // on standard output when verified, else on standard error
    };
    const Case cases[] = {
        {{"--key", public0, "--index", dir_ / "signed.idx"}, 0, "signed.idx': verified"},
        {{"--key", key0, "--index", dir_ / "signed.idx"}, 0, "verified"},
        {{"--key", public0, "--index", dir_ / "tampered.idx"}, 1, "the signature does not match the body"},
        {{"--key", TestKey("key1.pub.pem"), "--index", dir_ / "signed.idx"}, 1, "signed by another key"},
        {{"--key", public0, "--index", dir_ / "no-body.idx"}, 1, "no body after the body offset 544"},
        {{"--key", public0, "--index", dir_ / "short.idx"}, 1, "shorter than the 544-byte header"},
        {{"--key", public0, "--signature", dir_ / "body.sig", "--file", dir_ / "body"}, 0, "body.sig': verified"},
        {{"--key", TestKey("key1.pub.pem"), "--signature", dir_ / "body.sig", "--file", dir_ / "body"}, 1,
         "not a signature of this digest by this key"},
        {{"--key", public0, "--signature", dir_ / "body.sig", "--digest", std::string(64, '0')}, 1,
         "not a signature of this digest"},
        {{"--key", public0, "--signature", dir_ / "body", "--file", dir_ / "body"}, 1, "not 256 bytes"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"verify"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        SCOPED_TRACE(testing::PrintToString(arguments));
        RunResult result = RunSigner(arguments);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE((c.status == 0 ? result.out : result.err).find(c.message), std::string::npos)
            << result.out << result.err;
    }
}

// An encrypted private key takes its passphrase from each source openssl reads one from.
TEST_F(SignerTest, PassphraseSources) {
    ASSERT_EQ(RunOpenssl({"pkey", "-in", TestKey("key0.pem"), "-aes256", "-passout", "pass:open sesame", "-out",
                          dir_ / "encrypted.pem"})
                  .status,
              0);
    WriteBytes(dir_ / "body", Pattern(100, 7));
    const std::string line = "open sesame\nnot this line\n";
    WriteBytes(dir_ / "passphrase", Bytes(line.begin(), line.end()));
    setenv("AGENT_SIGN_TEST_PASSPHRASE", "open sesame", 1);
    struct Case {
        std::string passin;
        int status;
    };
    const std::string signer = AGENT_SIGN_PATH;
    const std::string common = "sign --key '" + dir_ / "encrypted.pem" + "' --file '" + dir_ / "body" + "' --out '" +
                               dir_ / "body.sig" + "' --passin ";
    const Case cases[] = {
        {{"pass:open sesame"}, 0},
        {{"env:AGENT_SIGN_TEST_PASSPHRASE"}, 0},
        {{"file:" + dir_ / "passphrase"}, 0},
        {{"pass:wrong"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.passin);
        remove((dir_ / "body.sig").c_str());
        RunResult result = RunSigner({"sign", "--key", dir_ / "encrypted.pem", "--file", dir_ / "body", "--out",
                                      dir_ / "body.sig", "--passin", c.passin});
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(Exists(dir_ / "body.sig"), c.status == 0);
    }
    RunResult fromDescriptor =
        ::Run({"/bin/sh", "-c", "exec \"$0\" " + common + "fd:3 3<'" + dir_ / "passphrase" + "'", signer});
    EXPECT_EQ(fromDescriptor.status, 0) << fromDescriptor.err;
    RunResult fromStandardInput =
        ::Run({"/bin/sh", "-c", "exec \"$0\" " + common + "stdin <'" + dir_ / "passphrase" + "'", signer});
    EXPECT_EQ(fromStandardInput.status, 0) << fromStandardInput.err;
    DigestWithOpenssl(dir_ / "body", dir_ / "digest");
    EXPECT_TRUE(VerifiesWithOpenssl(TestKey("key0.pub.pem"), dir_ / "digest", dir_ / "body.sig", 8));
    unsetenv("AGENT_SIGN_TEST_PASSPHRASE");
}

// A run ended by a signal at any moment of writing a large index file leaves the old output or the whole new
// one, and nothing beside it; a temporary that a run killed outright left behind is removed by the next run.
TEST_F(SignerTest, AKilledRunLeavesNothingBehind) {
    const std::string key = TestKey("key0.pem");
    const std::string large = dir_ / "large";
    const std::string out = dir_ / "out.idx";
    WriteBytes(dir_ / "small", Pattern(100, 3));
    WriteBytes(large, {});
    ASSERT_EQ(truncate(large.c_str(), 256 << 20), 0);
    ASSERT_EQ(RunSigner({"index", "--key", key, "--body", dir_ / "small", "--out", out}).status, 0);
    struct Case {
        int signal;
        int afterMs;
    };
    const Case cases[] = {{SIGTERM, 0}, {SIGTERM, 50}, {SIGINT, 150}, {SIGHUP, 300}, {SIGKILL, 50}, {SIGKILL, 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + " after " + std::to_string(c.afterMs) + " ms");
        ChildProcess signer({AGENT_SIGN_PATH, "index", "--key", key, "--body", large, "--out", out});
        usleep(c.afterMs * 1000);
        signer.Signal(c.signal);
        signer.Wait(60000);
        EXPECT_EQ(DirectoryEntries(dir_.Path()), (std::vector<std::string>{"large", "out.idx", "small"}));
        RunResult verified = RunSigner({"verify", "--key", TestKey("key0.pub.pem"), "--index", out});
        EXPECT_EQ(verified.status, 0) << verified.err;
    }

    const std::string gone = out + ".tmp-4194305-Ab3xYz";  // past the largest pid Linux gives
    const std::string running = out + ".tmp-" + std::to_string(getpid()) + "-Ab3xYz";
    const std::string other = out + ".tmp-notours";
    for (const std::string& path : {gone, running, other}) WriteBytes(path, Pattern(10, 1));
    ASSERT_EQ(RunSigner({"index", "--key", key, "--body", dir_ / "small", "--out", out}).status, 0);
    EXPECT_FALSE(Exists(gone));
    EXPECT_TRUE(Exists(running)) << "the temporary of a run that is still going was removed";
    EXPECT_TRUE(Exists(other));
}

TEST_F(SignerTest, EveryCommandHasHelp) {
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"index", "--help"}, {"sign", "--help"}, {"table-entry", "-h"}, {"verify", "-h"}}) {
        RunResult result = RunSigner(arguments);
        EXPECT_EQ(result.status, 0) << arguments[0];
        EXPECT_NE(result.out.find("Usage: agent-sign"), std::string::npos) << result.out;
        EXPECT_EQ(result.err, "");
    }
    EXPECT_NE(RunSigner({"index", "--help"}).out.find("--body-offset"), std::string::npos);
    EXPECT_NE(RunSigner({"sign", "--help"}).out.find("--digest-file"), std::string::npos);
}

}  // namespace
