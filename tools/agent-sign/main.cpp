// agent-sign: makes index files and detached signatures with an RSA-2048 private key, and prints key table entries.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ui.h>
#include <openssl/x509.h>

#include "Signing.h"

namespace {

using signing::kDigestBytes;
using signing::kModulusBytes;
using signing::kSignatureBytes;
using index_file::kHeaderBytes;
constexpr size_t kTableEntryBytes = 294;
constexpr int kKeyBits = 2048;
constexpr unsigned long kKeyExponent = 65537;
constexpr unsigned long long kMaxIndexFileBytes = 0x7FFFFFFF;

constexpr size_t kMaxKeyFileBytes = 1 << 20;
constexpr size_t kCopyChunk = 1 << 20;

const char kUsage[] =
    "usage: agent-sign COMMAND [OPTIONS]\n"
    "\n"
    "Signs for the agent module with an RSA-2048 private key (public exponent 65537), using RSASSA-PSS\n"
    "with SHA-256, MGF1 with SHA-256 and an 8-byte salt.\n"
    "\n"
    "commands:\n"
    "  index        make an index file: header with the signer's modulus and signature, then the body\n"
    "  sign         make a 256-byte detached signature over a SHA-256 digest\n"
    "  table-entry  print a public key as the module's 294-byte key table entry\n"
    "\n"
    "Run 'agent-sign COMMAND --help' for a command's options.\n"
    "Output files are written whole or not at all. Exit status: 0 done, 1 failed, 2 bad usage.\n";

const char kIndexUsage[] =
    "usage: agent-sign index --key PRIVATE --body FILE --out FILE [--body-offset N]\n"
    "\n"
    "Writes an index file: a 544-byte header, zero padding up to the body offset, then the body.\n"
    "The header holds the body offset (bytes 16-17, little-endian), the signing key's modulus\n"
    "(bytes 32-287, big-endian) and the signature over the SHA-256 digest of the body (bytes 288-543).\n"
    "The body is everything from the body offset to the end of the file.\n"
    "\n"
    "options:\n"
    "  --key PRIVATE      the signing key, PEM or DER; index files verify only with built-in key 0\n"
    "  --body FILE        the content to sign; must not be empty\n"
    "  --out FILE         the index file to write\n"
    "  --body-offset N    where the body starts, 544 to 65535 (default 544). A smaller offset would put\n"
    "                     the signature inside the bytes it signs, so it is refused.\n"
    "  -h, --help         this text\n";

const char kSignUsage[] =
    "usage: agent-sign sign --key PRIVATE (--digest HEX | --digest-file FILE | --file FILE) --out SIG\n"
    "\n"
    "Writes the 256-byte signature (big-endian) over a SHA-256 digest.\n"
    "\n"
    "options:\n"
    "  --key PRIVATE       the signing key, PEM or DER\n"
    "  --digest HEX        the digest as 64 hexadecimal digits\n"
    "  --digest-file FILE  the digest as a file of exactly 32 bytes\n"
    "  --file FILE         sign the SHA-256 digest of FILE's content\n"
    "  --out SIG           the signature file to write\n"
    "  -h, --help          this text\n";

const char kTableEntryUsage[] =
    "usage: agent-sign table-entry --key KEY [--c]\n"
    "\n"
    "Prints the key's public half as the 294-byte DER SubjectPublicKeyInfo that the module's key table\n"
    "holds: one line of hexadecimal, or with --c a C initializer list.\n"
    "\n"
    "options:\n"
    "  --key KEY    a public or private key, PEM or DER\n"
    "  --c          print a C initializer list instead of hexadecimal\n"
    "  -h, --help   this text\n";

void Complain(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Complain(const char* format, ...) {
    fputs("agent-sign: ", stderr);
    va_list arguments;
    va_start(arguments, format);
    vfprintf(stderr, format, arguments);
    va_end(arguments);
    fputc('\n', stderr);
}

// The most specific reason OpenSSL queued, or an empty string; clears the queue.
std::string OpenSslReason() {
    std::string reason;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        const char* text = ERR_reason_error_string(code);
        if (text != nullptr) reason = text;
    }
    return reason.empty() ? reason : " (" + reason + ")";
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct BnFree {
    void operator()(BIGNUM* number) const { BN_free(number); }
};
struct DecoderFree {
    void operator()(OSSL_DECODER_CTX* context) const { OSSL_DECODER_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

bool OpenForReading(const std::string& path, const char* role, Descriptor* descriptor) {
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        Complain("%s '%s': %s", role, path.c_str(), strerror(errno));
        return false;
    }
    descriptor->reset(fd);
    struct stat status;
    if (fstat(fd, &status) != 0) {
        Complain("%s '%s': %s", role, path.c_str(), strerror(errno));
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        Complain("%s '%s': is a directory", role, path.c_str());
        return false;
    }
    return true;
}

// Reads up to `limit` bytes; 0 is the end of the file, -1 an error (reported).
ssize_t ReadSome(int fd, void* buffer, size_t limit, const std::string& path, const char* role) {
    for (;;) {
        ssize_t got = read(fd, buffer, limit);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        Complain("%s '%s': read failed: %s", role, path.c_str(), strerror(errno));
        return -1;
    }
}

// Reads a small file whole; `limit` guards against a wrong, huge file. Sets `*tooLong` instead of failing when the
// file has more than `limit` bytes.
bool ReadSmallFile(const std::string& path, const char* role, size_t limit, std::vector<unsigned char>* data,
                   bool* tooLong) {
    Descriptor file;
    if (!OpenForReading(path, role, &file)) return false;
    data->assign(limit + 1, 0);
    size_t total = 0;
    while (total < data->size()) {
        ssize_t got = ReadSome(file.get(), data->data() + total, data->size() - total, path, role);
        if (got < 0) return false;
        if (got == 0) break;
        total += static_cast<size_t>(got);
    }
    *tooLong = total > limit;
    data->resize(total > limit ? limit : total);
    return true;
}

// Decodes PEM or DER; `selection` says whether a key pair or a public key is wanted. With `askPassphrase`, an
// encrypted private key asks for its passphrase on the terminal.
Pkey Decode(const std::vector<unsigned char>& data, int selection, bool askPassphrase) {
    EVP_PKEY* key = nullptr;
    std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> decoder(
        OSSL_DECODER_CTX_new_for_pkey(&key, nullptr, nullptr, nullptr, selection, nullptr, nullptr));
    if (decoder == nullptr) return nullptr;
    if (askPassphrase) OSSL_DECODER_CTX_set_passphrase_ui(decoder.get(), UI_get_default_method(), nullptr);
    const unsigned char* input = data.data();
    size_t length = data.size();
    if (!OSSL_DECODER_from_data(decoder.get(), &input, &length)) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return Pkey(key);
}

// A key the module can use: RSA (rsaEncryption, not RSA-PSS), 2048 bits, exponent 65537.
bool CheckKeyShape(EVP_PKEY* key, const std::string& path) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        const char* type = EVP_PKEY_get0_type_name(key);
        Complain("key '%s': is not an RSA key (type %s); the module needs RSA-2048 with exponent 65537", path.c_str(),
                 type != nullptr ? type : "unknown");
        return false;
    }
    int bits = EVP_PKEY_get_bits(key);
    if (bits != kKeyBits) {
        Complain("key '%s': is a %d-bit RSA key; the module needs RSA-2048", path.c_str(), bits);
        return false;
    }
    BIGNUM* exponent = nullptr;
    if (!EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &exponent)) {
        Complain("key '%s': cannot read the public exponent%s", path.c_str(), OpenSslReason().c_str());
        return false;
    }
    std::unique_ptr<BIGNUM, BnFree> owned(exponent);
    if (!BN_is_word(exponent, kKeyExponent)) {
        char* text = BN_bn2dec(exponent);
        Complain("key '%s': has public exponent %s; the module needs 65537", path.c_str(),
                 text != nullptr ? text : "other than 65537");
        OPENSSL_free(text);
        return false;
    }
    return true;
}

// Loads the key in `path`; with `needPrivate`, a public key alone is refused.
Pkey LoadKey(const std::string& path, bool needPrivate) {
    std::vector<unsigned char> data;
    bool tooLong = false;
    if (!ReadSmallFile(path, "key", kMaxKeyFileBytes, &data, &tooLong)) return nullptr;
    if (tooLong) {
        Complain("key '%s': too large for a key file", path.c_str());
        return nullptr;
    }
    Pkey key = Decode(data, EVP_PKEY_KEYPAIR, true);
    if (key == nullptr) {
        std::string reason = OpenSslReason();
        Pkey publicKey = Decode(data, EVP_PKEY_PUBLIC_KEY, false);
        ERR_clear_error();
        if (publicKey != nullptr && needPrivate) {
            Complain("key '%s': is a public key; signing needs the private key", path.c_str());
            return nullptr;
        }
        if (publicKey == nullptr) {
            Complain("key '%s': not a key in PEM or DER, or a wrong passphrase%s", path.c_str(), reason.c_str());
            return nullptr;
        }
        key = std::move(publicKey);
    }
    if (!CheckKeyShape(key.get(), path)) return nullptr;
    return key;
}

bool SignDigest(EVP_PKEY* key, const unsigned char (&digest)[kDigestBytes],
                unsigned char (&signature)[kSignatureBytes]) {
    bool signedOk = signing::SignDigestPss(key, digest, signature, sizeof signature);
    if (!signedOk) Complain("signing failed%s", OpenSslReason().c_str());
    return signedOk;
}

bool ModulusOf(EVP_PKEY* key, unsigned char (&modulus)[kModulusBytes]) {
    if (!signing::RsaModulus(key, modulus, sizeof modulus)) {
        Complain("cannot read the key's modulus%s", OpenSslReason().c_str());
        return false;
    }
    return true;
}

bool WriteFully(int fd, const unsigned char* data, size_t size, const std::string& path) {
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) {
            Complain("output '%s': write failed: %s", path.c_str(), strerror(errno));
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// An output file written beside its final name and renamed over it only when complete, so readers see the old
// file or the whole new one, never a part.
class AtomicOutput {
public:
    explicit AtomicOutput(std::string path) : path_(std::move(path)) {}
    ~AtomicOutput() {
        if (!temporary_.empty()) unlink(temporary_.c_str());
    }
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;

    bool Create() {
        struct stat status;
        if (stat(path_.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            Complain("output '%s': is a directory", path_.c_str());
            return false;
        }
        std::string pattern = path_ + ".tmp-XXXXXX";
        int fd = mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) {
            Complain("output '%s': cannot create a file beside it: %s", path_.c_str(), strerror(errno));
            return false;
        }
        file_.reset(fd);
        temporary_ = pattern;
        // mkostemp makes the file private; give it the mode any new file of this user would get.
        mode_t mask = umask(0);
        umask(mask);
        if (fchmod(fd, 0666 & ~mask) != 0) {
            Complain("output '%s': %s", temporary_.c_str(), strerror(errno));
            return false;
        }
        return true;
    }

    int fd() const { return file_.get(); }
    const std::string& path() const { return path_; }

    bool Commit() {
        if (fsync(file_.get()) != 0) {
            Complain("output '%s': %s", path_.c_str(), strerror(errno));
            return false;
        }
        if (close(file_.release()) != 0) {
            Complain("output '%s': %s", path_.c_str(), strerror(errno));
            return false;
        }
        if (rename(temporary_.c_str(), path_.c_str()) != 0) {
            Complain("output '%s': cannot put it in place: %s", path_.c_str(), strerror(errno));
            return false;
        }
        temporary_.clear();
        return true;
    }

private:
    std::string path_;
    std::string temporary_;
    Descriptor file_;
};

// Options of one command: each allowed option maps to whether it takes a value.
bool ParseOptions(int argc, char** argv, const std::map<std::string, bool>& allowed, const char* usage,
                  std::map<std::string, std::string>* values, bool* helpAsked) {
    for (int i = 0; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "-h" || option == "--help") {
            fputs(usage, stdout);
            *helpAsked = true;
            return false;
        }
        auto found = allowed.find(option);
        if (found == allowed.end()) {
            Complain("unknown option '%s' (see --help)", option.c_str());
            return false;
        }
        if (values->count(option) != 0) {
            Complain("option '%s' given twice", option.c_str());
            return false;
        }
        if (!found->second) {
            (*values)[option] = "";
            continue;
        }
        if (i + 1 == argc) {
            Complain("option '%s' needs a value (see --help)", option.c_str());
            return false;
        }
        (*values)[option] = argv[++i];
    }
    return true;
}

bool Require(const std::map<std::string, std::string>& values, const std::vector<const char*>& names) {
    for (const char* name : names) {
        if (values.count(name) == 0) {
            Complain("missing %s (see --help)", name);
            return false;
        }
    }
    return true;
}

struct Sha256 {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context{EVP_MD_CTX_new()};

    bool Begin() { return context != nullptr && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) > 0; }
    bool Add(const unsigned char* data, size_t size) { return EVP_DigestUpdate(context.get(), data, size) > 0; }
    bool Finish(unsigned char (&digest)[kDigestBytes]) {
        unsigned int length = 0;
        return EVP_DigestFinal_ex(context.get(), digest, &length) > 0 && length == kDigestBytes;
    }
};

bool Sha256OfFile(const std::string& path, unsigned char (&digest)[kDigestBytes]) {
    Descriptor file;
    if (!OpenForReading(path, "file", &file)) return false;
    Sha256 hash;
    if (!hash.Begin()) {
        Complain("SHA-256 unavailable%s", OpenSslReason().c_str());
        return false;
    }
    std::vector<unsigned char> chunk(kCopyChunk);
    for (;;) {
        ssize_t got = ReadSome(file.get(), chunk.data(), chunk.size(), path, "file");
        if (got < 0) return false;
        if (got == 0) break;
        if (!hash.Add(chunk.data(), static_cast<size_t>(got))) return false;
    }
    if (!hash.Finish(digest)) {
        Complain("SHA-256 failed%s", OpenSslReason().c_str());
        return false;
    }
    return true;
}

bool ParseHexDigest(const std::string& text, unsigned char (&digest)[kDigestBytes]) {
    if (text.size() != 2 * kDigestBytes) return false;
    for (size_t i = 0; i < kDigestBytes; ++i) {
        unsigned value = 0;
        for (size_t j = 0; j < 2; ++j) {
            char digit = text[2 * i + j];
            int nibble = digit >= '0' && digit <= '9'   ? digit - '0'
                         : digit >= 'a' && digit <= 'f' ? digit - 'a' + 10
                         : digit >= 'A' && digit <= 'F' ? digit - 'A' + 10
                                                        : -1;
            if (nibble < 0) return false;
            value = value * 16 + static_cast<unsigned>(nibble);
        }
        digest[i] = static_cast<unsigned char>(value);
    }
    return true;
}

int RunIndex(int argc, char** argv) {
    std::map<std::string, std::string> options;
    bool help = false;
    if (!ParseOptions(argc, argv, {{"--key", true}, {"--body", true}, {"--out", true}, {"--body-offset", true}},
                      kIndexUsage, &options, &help))
        return help ? 0 : 2;
    if (!Require(options, {"--key", "--body", "--out"})) return 2;

    unsigned long bodyOffset = kHeaderBytes;
    if (options.count("--body-offset") != 0) {
        const std::string& text = options["--body-offset"];
        char* end = nullptr;
        errno = 0;
        bodyOffset = strtoul(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || errno != 0 || text[0] == '-' || bodyOffset > 0xFFFF) {
            Complain("--body-offset '%s': not a number from 544 to 65535", text.c_str());
            return 2;
        }
        if (bodyOffset < kHeaderBytes) {
            Complain("--body-offset %lu: a body that starts inside the 544-byte header would include the "
                     "signature it is signed by; use 544 or more",
                     bodyOffset);
            return 2;
        }
    }

    Pkey key = LoadKey(options["--key"], true);
    if (key == nullptr) return 1;
    const std::string& bodyPath = options["--body"];
    Descriptor body;
    if (!OpenForReading(bodyPath, "body", &body)) return 1;

    AtomicOutput output(options["--out"]);
    if (!output.Create()) return 1;
    std::vector<unsigned char> header(bodyOffset, 0);
    if (!WriteFully(output.fd(), header.data(), header.size(), output.path())) return 1;

    Sha256 hash;
    if (!hash.Begin()) {
        Complain("SHA-256 unavailable%s", OpenSslReason().c_str());
        return 1;
    }
    std::vector<unsigned char> chunk(kCopyChunk);
    unsigned long long bodyBytes = 0;
    for (;;) {
        ssize_t got = ReadSome(body.get(), chunk.data(), chunk.size(), bodyPath, "body");
        if (got < 0) return 1;
        if (got == 0) break;
        bodyBytes += static_cast<unsigned long long>(got);
        if (bodyOffset + bodyBytes > kMaxIndexFileBytes) {
            Complain("body '%s': too large; an index file holds at most 2147483647 bytes", bodyPath.c_str());
            return 1;
        }
        if (!hash.Add(chunk.data(), static_cast<size_t>(got)) ||
            !WriteFully(output.fd(), chunk.data(), static_cast<size_t>(got), output.path()))
            return 1;
    }
    if (bodyBytes == 0) {
        Complain("body '%s': is empty; an index file needs a body of at least one byte", bodyPath.c_str());
        return 1;
    }

    unsigned char digest[kDigestBytes];
    unsigned char modulus[kModulusBytes];
    unsigned char signature[kSignatureBytes];
    if (!hash.Finish(digest)) {
        Complain("SHA-256 failed%s", OpenSslReason().c_str());
        return 1;
    }
    if (!ModulusOf(key.get(), modulus) || !SignDigest(key.get(), digest, signature)) return 1;
    index_file::PutHeader(header.data(), static_cast<uint16_t>(bodyOffset), modulus, signature);
    if (pwrite(output.fd(), header.data(), kHeaderBytes, 0) != static_cast<ssize_t>(kHeaderBytes)) {
        Complain("output '%s': write failed: %s", output.path().c_str(), strerror(errno));
        return 1;
    }
    return output.Commit() ? 0 : 1;
}

int RunSign(int argc, char** argv) {
    std::map<std::string, std::string> options;
    bool help = false;
    if (!ParseOptions(argc, argv,
                      {{"--key", true}, {"--digest", true}, {"--digest-file", true}, {"--file", true}, {"--out", true}},
                      kSignUsage, &options, &help))
        return help ? 0 : 2;
    if (!Require(options, {"--key", "--out"})) return 2;
    size_t sources = options.count("--digest") + options.count("--digest-file") + options.count("--file");
    if (sources != 1) {
        Complain("give exactly one of --digest, --digest-file and --file (see --help)");
        return 2;
    }

    unsigned char digest[kDigestBytes];
    if (options.count("--digest") != 0) {
        if (!ParseHexDigest(options["--digest"], digest)) {
            Complain("--digest '%s': not 64 hexadecimal digits", options["--digest"].c_str());
            return 2;
        }
    }
    Pkey key = LoadKey(options["--key"], true);
    if (key == nullptr) return 1;
    if (options.count("--digest-file") != 0) {
        const std::string& path = options["--digest-file"];
        std::vector<unsigned char> data;
        bool tooLong = false;
        if (!ReadSmallFile(path, "digest file", kDigestBytes, &data, &tooLong)) return 1;
        if (tooLong || data.size() != kDigestBytes) {
            Complain("digest file '%s': %s 32 bytes; a SHA-256 digest is exactly 32", path.c_str(),
                     tooLong ? "has more than" : "has fewer than");
            return 1;
        }
        memcpy(digest, data.data(), kDigestBytes);
    } else if (options.count("--file") != 0) {
        if (!Sha256OfFile(options["--file"], digest)) return 1;
    }

    unsigned char signature[kSignatureBytes];
    if (!SignDigest(key.get(), digest, signature)) return 1;
    AtomicOutput output(options["--out"]);
    if (!output.Create() || !WriteFully(output.fd(), signature, sizeof signature, output.path())) return 1;
    return output.Commit() ? 0 : 1;
}

int RunTableEntry(int argc, char** argv) {
    std::map<std::string, std::string> options;
    bool help = false;
    if (!ParseOptions(argc, argv, {{"--key", true}, {"--c", false}}, kTableEntryUsage, &options, &help))
        return help ? 0 : 2;
    if (!Require(options, {"--key"})) return 2;
    Pkey key = LoadKey(options["--key"], false);
    if (key == nullptr) return 1;

    unsigned char* der = nullptr;
    int length = i2d_PUBKEY(key.get(), &der);
    if (length != static_cast<int>(kTableEntryBytes)) {
        Complain("key '%s': its public key encodes as %d bytes, not 294%s", options["--key"].c_str(), length,
                 OpenSslReason().c_str());
        OPENSSL_free(der);
        return 1;
    }
    bool asC = options.count("--c") != 0;
    for (int i = 0; i < length; ++i) {
        if (asC) {
            printf("%s0x%02x,%s", i % 12 == 0 ? "    " : " ", der[i], i % 12 == 11 || i + 1 == length ? "\n" : "");
        } else {
            printf("%02x", der[i]);
        }
    }
    if (!asC) putchar('\n');
    OPENSSL_free(der);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        Complain("cannot write to standard output: %s", strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fputs(kUsage, stderr);
        return 2;
    }
    std::string command = argv[1];
    if (command == "-h" || command == "--help" || command == "help") {
        fputs(kUsage, stdout);
        return 0;
    }
    if (command == "index") return RunIndex(argc - 2, argv + 2);
    if (command == "sign") return RunSign(argc - 2, argv + 2);
    if (command == "table-entry") return RunTableEntry(argc - 2, argv + 2);
    Complain("unknown command '%s' (see --help)", command.c_str());
    return 2;
}
