// The build step that turns the two built-in public key files into the module's key table, run as cmake -P.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SignTestSupport.h"

namespace {

// CMake wraps its error messages; compare with runs of white space as one space.
std::string Unwrapped(const std::string& text) {
    std::string flat;
    for (char c : text) {
        bool space = c == ' ' || c == '\n' || c == '\t';
        if (!space) flat += c;
        else if (!flat.empty() && flat.back() != ' ') flat += ' ';
    }
    return flat;
}

class KeyTableTest : public ::testing::Test {
protected:
    RunResult Generate(const std::string& key0, const std::string& key1) {
        return ::Run({CMAKE_PATH, "-DAGENT_BUILTIN_KEY0=" + key0, "-DAGENT_BUILTIN_KEY1=" + key1,
                    "-DAGENT_KEY_TABLE_OUTPUT=" + Output(), "-P", BUILTIN_KEYS_SCRIPT});
    }
    std::string Output() const { return dir_ / "generated/BuiltInKeyTable.inc"; }

    ScratchDirectory dir_{"sign"};
};

TEST_F(KeyTableTest, TableHoldsBothKeysAsDerInOrder) {
    RunResult toDer =
        RunOpenssl({"pkey", "-pubin", "-in", TestKey("key1.pub.pem"), "-outform", "DER", "-out", dir_ / "key1.der"});
    ASSERT_EQ(toDer.status, 0) << toDer.err;
    Bytes expected = PublicKeyDer(TestKey("key0.pub.pem"), true);
    Bytes key1 = PublicKeyDer(TestKey("key1.pub.pem"), true);
    expected.insert(expected.end(), key1.begin(), key1.end());
    ASSERT_EQ(expected.size(), 588u);

    for (const std::string& second : {TestKey("key1.pub.pem"), dir_ / "key1.der"}) {
        RunResult result = Generate(TestKey("key0.pub.pem"), second);
        ASSERT_EQ(result.status, 0) << result.err;
        const Bytes table = ReadBytes(Output());
        EXPECT_EQ(BytesOfInitializer(std::string(table.begin(), table.end())), expected) << second;
    }
    EXPECT_EQ(DirectoryEntries(dir_ / "generated"), std::vector<std::string>{"BuiltInKeyTable.inc"}) << "no leftovers";
}

TEST_F(KeyTableTest, KeysTheModuleCannotUseStopTheBuild) {
    WriteBytes(dir_ / "not-a-key.pem", {'h', 'e', 'l', 'l', 'o', '\n'});
    const std::string good = TestKey("key1.pub.pem");
    struct Case {
        std::string key0, key1;
        std::string message;
    };
    std::vector<Case> cases = {
        {TestKey("key0.pub.pem"), TestKey("key0.pub.pem"), "are the same key"},
        {TestKey("key0.pem"), good, "is a private key"},
        {good, TestKey("key0.pem"), "AGENT_BUILTIN_KEY1"},
        {dir_ / "absent.pem", good, "does not exist"},
        {dir_ / "not-a-key.pem", good, "is not a public key file"},
    };
    for (const UnusableKey& key : UnusableKeys()) cases.push_back({key.publicPem, good, key.what});

    for (const Case& c : cases) {
        RunResult result = Generate(c.key0, c.key1);
        EXPECT_NE(result.status, 0) << c.key0 << " " << c.key1;
        EXPECT_NE(Unwrapped(result.err).find(c.message), std::string::npos) << result.err;
        EXPECT_FALSE(Exists(Output())) << c.message;
    }
}

// The configure step records the keys it built in, by the fingerprint openssl gives their DER public key, and
// says when they are the test keys.
TEST(BuiltInKeyReport, NamesTheKeysOfThisBuildByFingerprint) {
    std::string report;
    {
        Bytes bytes = ReadBytes(BUILTIN_KEYS_REPORT);
        report.assign(bytes.begin(), bytes.end());
    }
    ScratchDirectory dir{"sign-report"};
    for (const std::string& name : {std::string("0"), std::string("1")}) {
        std::string key = name == "0" ? BUILTIN_KEY0 : BUILTIN_KEY1;
        RunResult der = RunOpenssl({"pkey", "-pubin", "-in", key, "-outform", "DER", "-out", dir / "key.der"});
        ASSERT_EQ(der.status, 0) << der.err;
        RunResult digest = RunOpenssl({"dgst", "-sha256", "-r", dir / "key.der"});
        ASSERT_EQ(digest.status, 0) << digest.err;
        EXPECT_NE(report.find("key " + name + ": SHA256:" + digest.out.substr(0, 64) + "  " + key), std::string::npos)
            << report;
    }
    bool testKeys = std::string(BUILTIN_KEY0).rfind(TEST_KEYS_DIR, 0) == 0;
    EXPECT_EQ(report.find("TEST keys") != std::string::npos, testKeys) << report;
}

}  // namespace
