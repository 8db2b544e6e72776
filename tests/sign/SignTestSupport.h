// Helpers of the signer tests: running processes, files, keys made with the openssl command line.
#pragma once

#include <string>
#include <vector>

#include "ScratchDirectory.h"

using Bytes = std::vector<unsigned char>;

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program to its end and collects its output.
RunResult Run(const std::vector<std::string>& arguments);
RunResult RunSigner(const std::vector<std::string>& arguments);
RunResult RunOpenssl(const std::vector<std::string>& arguments);

Bytes ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const Bytes& bytes);
bool Exists(const std::string& path);

std::string TestKey(const std::string& name);  // a file of the committed test keys, e.g. "key0.pem"

// Keys the module cannot use, made once per test process with openssl genpkey (private and public PEM).
struct UnusableKey {
    const char* what;     // how the refusal names the problem
    std::string privatePem;
    std::string publicPem;
};
const std::vector<UnusableKey>& UnusableKeys();

// The DER SubjectPublicKeyInfo of a key file, as the openssl command line encodes it.
Bytes PublicKeyDer(const std::string& keyPath, bool isPublic);
// The SHA-256 digest of a file by openssl dgst, written to `digestPath`.
void DigestWithOpenssl(const std::string& inputPath, const std::string& digestPath);
// Whether openssl pkeyutl verifies `signaturePath` over the digest in `digestPath` as RSASSA-PSS with SHA-256,
// MGF1-SHA-256 and the given salt length.
bool VerifiesWithOpenssl(const std::string& publicKey, const std::string& digestPath, const std::string& signaturePath,
                         int saltLength);
// The bytes of a C initializer list such as "0x30, 0x82, ...", ignoring comments.
Bytes BytesOfInitializer(const std::string& text);
