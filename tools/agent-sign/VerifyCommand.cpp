// agent-sign verify: an index file or a detached signature checked as the module checks them.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Commands.h"
#include "Keys.h"

namespace {

const char kVerifyDescription[] =
    "check an index file or a detached signature\n"
    "\n"
    "Checks an index file (--index), or a detached signature (--signature) over a\n"
    "digest, against a public key, as the module checks them against a built-in key.\n"
    "Exit status 1 when it does not verify.";

// An index file as the module checks it: at least a header long, a body after the body offset, the key's
// modulus in the header and its signature over the body. The reason it fails in *reason.
bool VerifyIndexFile(EVP_PKEY* key, const std::string& path, std::string* reason) {
    pal::Descriptor file;
    if (!OpenForReading(path, "index file", &file)) return false;
    struct stat status;
    if (fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        *reason = "not a regular file";
        return false;
    }
    unsigned long long size = static_cast<unsigned long long>(status.st_size);
    if (size < kHeaderBytes || size > kMaxIndexFileBytes) {
        *reason = size < kHeaderBytes ? "shorter than the 544-byte header" : "longer than 2147483647 bytes";
        return false;
    }
    std::vector<unsigned char> header(kHeaderBytes);
    size_t total = 0;
    while (total < header.size()) {
        ssize_t got = ReadSome(file.Get(), header.data() + total, header.size() - total, path, "index file");
        if (got <= 0) return false;
        total += static_cast<size_t>(got);
    }
    unsigned long bodyOffset =
        header[index_file::kBodyOffsetField] | (static_cast<unsigned long>(header[index_file::kBodyOffsetField + 1]) << 8);
    if (bodyOffset >= size) {
        *reason = "no body after the body offset " + std::to_string(bodyOffset);
        return false;
    }
    unsigned char modulus[kModulusBytes];
    if (!ModulusOf(key, modulus)) return false;
    if (memcmp(header.data() + index_file::kModulusField, modulus, sizeof modulus) != 0) {
        *reason = "signed by another key (the modulus in its header differs)";
        return false;
    }
    Sha256 hash;
    if (!hash.Begin() || lseek(file.Get(), static_cast<off_t>(bodyOffset), SEEK_SET) < 0) {
        *reason = "cannot read the body";
        return false;
    }
    if (!hash.AddRest(file.Get(), path, "index file")) return false;
    unsigned char digest[kDigestBytes];
    if (!hash.Finish(digest)) return false;
    if (!VerifyDigest(key, digest, header.data() + index_file::kSignatureField)) {
        *reason = "the signature does not match the body";
        return false;
    }
    return true;
}

}  // namespace

CLI::App* AddVerifyCommand(CLI::App& app, std::string* passin) {
    CLI::App* verify = app.add_subcommand("verify", kVerifyDescription);
    AddKeyOptions(verify, "the key to check against, PEM or DER", passin);
    verify->add_option("--index")->description("the index file to check")->type_name("FILE");
    verify->add_option("--signature")->description("the detached signature to check")->type_name("SIG");
    AddDigestOptions(verify);
    return verify;
}

int RunVerify(OptionValues options) {
    bool index = options.count("--index") != 0;
    if (index == (options.count("--signature") != 0)) {
        Complain("give either --index FILE or --signature SIG");
        return 2;
    }
    if (index && options.size() != 2) {
        Complain("--index takes no digest; --digest, --digest-file and --file go with --signature");
        return 2;
    }
    if (index && options["--index"] == "-") {
        Complain("--index -: an index file is checked where it lies, as the module checks it; give its name");
        return 2;
    }
    unsigned char digest[kDigestBytes];
    if (!index) {
        if (int status = DigestFromOptions(options, digest); status != 0) return status;
    }
    pal::PkeyPtr key = LoadKey(options["--key"], false);
    if (key == nullptr) return 1;
    std::string reason;
    if (index) {
        const std::string& path = options["--index"];
        if (!VerifyIndexFile(key.get(), path, &reason)) {
            if (!reason.empty()) Complain("index file '%s': does not verify: %s", path.c_str(), reason.c_str());
            return 1;
        }
        printf("index file '%s': verified\n", path.c_str());
        return 0;
    }
    const std::string& path = options["--signature"];
    std::vector<unsigned char> signature;
    bool tooLong = false;
    if (!ReadSmallFile(path, "signature", kSignatureBytes, &signature, &tooLong)) return 1;
    if (tooLong || signature.size() != kSignatureBytes) {
        Complain("signature '%s': does not verify: not 256 bytes", path.c_str());
        return 1;
    }
    if (!VerifyDigest(key.get(), digest, signature.data())) {
        Complain("signature '%s': does not verify: not a signature of this digest by this key", path.c_str());
        return 1;
    }
    printf("signature '%s': verified\n", path.c_str());
    return 0;
}
