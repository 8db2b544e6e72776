// Helpers of the signer tests: running processes, files, keys made with the openssl command line.
#include "SignTestSupport.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <memory>

#include <gtest/gtest.h>

#include "ChildProcess.h"

RunResult Run(const std::vector<std::string>& arguments) {
    ChildProcess child(arguments);
    RunResult result;
    if (!child.Started()) return result;
    child.CloseInput();
    result.status = child.Wait(60000);
    result.out = child.Output();
    result.err = child.ErrorOutput();
    return result;
}

RunResult RunSigner(const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {AGENT_SIGN_PATH};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return Run(all);
}

RunResult RunOpenssl(const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {OPENSSL_PATH};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return Run(all);
}

Bytes ReadBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(file.good()) << path;
}

bool Exists(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

std::string TestKey(const std::string& name) { return std::string(TEST_KEYS_DIR) + "/" + name; }

const std::vector<UnusableKey>& UnusableKeys() {
    static ScratchDirectory directory("sign");  // removed at the end of the run
    static const std::vector<UnusableKey> keys = [] {
        struct Recipe {
            const char* what;
            const char* name;
            std::vector<std::string> options;
        };
        const Recipe recipes[] = {
            {"1024-bit", "rsa1024", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"}},
            {"3072-bit", "rsa3072", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:3072"}},
            {"exponent 3",
             "exponent3",
             {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-pkeyopt", "rsa_keygen_pubexp:3"}},
            {"not an RSA", "ec", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}},
        };
        std::vector<UnusableKey> made;
        for (const Recipe& recipe : recipes) {
            UnusableKey key{recipe.what, directory / (std::string(recipe.name) + ".pem"),
                            directory / (std::string(recipe.name) + ".pub.pem")};
            std::vector<std::string> generate = {"genpkey"};
            generate.insert(generate.end(), recipe.options.begin(), recipe.options.end());
            generate.insert(generate.end(), {"-out", key.privatePem});
            EXPECT_EQ(RunOpenssl(generate).status, 0) << recipe.name;
            EXPECT_EQ(RunOpenssl({"pkey", "-in", key.privatePem, "-pubout", "-out", key.publicPem}).status, 0);
            made.push_back(key);
        }
        return made;
    }();
    return keys;
}

Bytes PublicKeyDer(const std::string& keyPath, bool isPublic) {
    ScratchDirectory directory("sign");
    std::string der = directory / "key.der";
    std::vector<std::string> arguments = {"pkey", "-in", keyPath, "-outform", "DER", "-out", der};
    arguments.push_back(isPublic ? "-pubin" : "-pubout");
    EXPECT_EQ(RunOpenssl(arguments).status, 0) << keyPath;
    return ReadBytes(der);
}

void DigestWithOpenssl(const std::string& inputPath, const std::string& digestPath) {
    RunResult result = RunOpenssl({"dgst", "-sha256", "-binary", "-out", digestPath, inputPath});
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(ReadBytes(digestPath).size(), 32u);
}

bool VerifiesWithOpenssl(const std::string& publicKey, const std::string& digestPath, const std::string& signaturePath,
                         int saltLength) {
    RunResult result = RunOpenssl({"pkeyutl", "-verify", "-pubin", "-inkey", publicKey, "-in", digestPath, "-sigfile",
                                   signaturePath, "-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt",
                                   "rsa_pss_saltlen:" + std::to_string(saltLength), "-pkeyopt", "digest:sha256",
                                   "-pkeyopt", "rsa_mgf1_md:sha256"});
    return result.status == 0 && result.out.find("Signature Verified Successfully") != std::string::npos;
}

Bytes BytesOfInitializer(const std::string& text) {
    Bytes bytes;
    size_t lineStart = 0;
    while (lineStart < text.size()) {
        size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos) lineEnd = text.size();
        std::string line = text.substr(lineStart, lineEnd - lineStart);
        line = line.substr(0, line.find("//"));
        for (size_t at = line.find("0x"); at != std::string::npos; at = line.find("0x", at + 4)) {
            bytes.push_back(static_cast<unsigned char>(strtoul(line.substr(at + 2, 2).c_str(), nullptr, 16)));
        }
        lineStart = lineEnd + 1;
    }
    return bytes;
}
