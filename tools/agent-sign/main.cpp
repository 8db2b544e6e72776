// agent-sign: makes index files and detached signatures with an RSA-2048 private key, and prints key table entries.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

#include "CommandLine.h"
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

const char kDescription[] =
    "Signs for the agent module with an RSA-2048 private key (public exponent 65537), using RSASSA-PSS with\n"
    "SHA-256, MGF1 with SHA-256 and an 8-byte salt, and checks what it signed.";

const char kFooter[] =
    "Run 'agent-sign COMMAND --help' for a command's options.\n"
    "Outputs are written whole or not at all: a file is replaced once the new one is complete, through a\n"
    "symbolic link to the file it names; '-' is standard output. Other kinds of file (FIFOs, devices) and\n"
    "outputs that are an input are refused. An encrypted private key asks for its passphrase on the terminal\n"
    "unless --passin gives it: pass:TEXT, env:VARIABLE, file:PATH or fd:NUMBER (the first line), as openssl\n"
    "takes it.";

const char kIndexDescription[] =
    "Writes an index file: a 544-byte header, zero padding up to the body offset, then the body. The header\n"
    "holds the body offset (bytes 16-17, little-endian), the signing key's modulus (bytes 32-287, big-endian)\n"
    "and the signature over the SHA-256 digest of the body (bytes 288-543). Index files verify only with\n"
    "built-in key 0. A body offset below 544 would put the signature inside the bytes it signs: refused.";

const char kSignDescription[] =
    "Writes the 256-byte signature (big-endian) over a SHA-256 digest: given as --digest or --digest-file,\n"
    "or that of the content of --file.";

const char kTableEntryDescription[] =
    "Prints the key's public half as the 294-byte DER SubjectPublicKeyInfo that the module's key table\n"
    "holds: one line of hexadecimal, or with --c a C initializer list.";

const char kVerifyDescription[] =
    "Checks an index file (--index), or a detached signature (--signature) over a digest, against a public\n"
    "key, as the module checks them against a built-in key. Exit status 1 when it does not verify.";

// The passphrase from --passin, when given.
std::string passphrase;
bool passphraseGiven = false;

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
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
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

// "-" is standard input.
bool OpenForReading(const std::string& path, const char* role, Descriptor* descriptor) {
    int fd;
    do {
        fd = path == "-" ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0) : open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
    if (askPassphrase && passphraseGiven) {
        OSSL_DECODER_CTX_set_passphrase(decoder.get(), reinterpret_cast<const unsigned char*>(passphrase.data()),
                                        passphrase.size());
    } else if (askPassphrase) {
        OSSL_DECODER_CTX_set_passphrase_ui(decoder.get(), UI_get_default_method(), nullptr);
    }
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

// Where an output goes. A regular file, or a name that does not exist yet, is written beside its final name and
// renamed over it only when complete, so readers see the old file or the whole new one, never a part. A symbolic
// link is followed: the file it names is replaced and the link stays. "-" and /dev/stdout are standard output,
// written once the output is complete. Anything else (a FIFO, a device, a socket, a directory) is refused: renaming
// over it would put a regular file in its place. So is an output that is one of the command's inputs.
class Output {
public:
    explicit Output(std::string path) : path_(std::move(path)) {}
    ~Output() {
        if (!temporary_.empty()) unlink(temporary_.c_str());
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    bool Open(const std::vector<std::string>& inputs) {
        toStandardOutput_ = path_ == "-" || path_ == "/dev/stdout";
        struct stat status;
        bool exists = false;
        if (toStandardOutput_) {
            exists = fstat(STDOUT_FILENO, &status) == 0;
        } else if (stat(path_.c_str(), &status) == 0) {
            exists = true;
            if (S_ISDIR(status.st_mode)) {
                Complain("output '%s': is a directory", path_.c_str());
                return false;
            }
            if (!S_ISREG(status.st_mode)) {
                Complain("output '%s': is not a regular file; give '-' for standard output", path_.c_str());
                return false;
            }
        } else if (errno != ENOENT) {
            Complain("output '%s': %s", path_.c_str(), strerror(errno));
            return false;
        }
        if (exists && S_ISREG(status.st_mode) && IsOneOf(status, inputs)) return false;
        return toStandardOutput_ ? OpenSpool() : OpenBeside();
    }

    int fd() const { return file_.get(); }
    const std::string& path() const { return path_; }

    bool Commit() {
        if (toStandardOutput_) return CopySpoolToStandardOutput();
        if (fsync(file_.get()) != 0) {
            Complain("output '%s': %s", path_.c_str(), strerror(errno));
            return false;
        }
        if (close(file_.release()) != 0) {
            Complain("output '%s': %s", path_.c_str(), strerror(errno));
            return false;
        }
        if (rename(temporary_.c_str(), target_.c_str()) != 0) {
            Complain("output '%s': cannot put it in place: %s", path_.c_str(), strerror(errno));
            return false;
        }
        temporary_.clear();
        return true;
    }

private:
    bool IsOneOf(const struct stat& output, const std::vector<std::string>& inputs) {
        for (const std::string& input : inputs) {
            struct stat status;
            bool same = input == "-" ? fstat(STDIN_FILENO, &status) == 0 : stat(input.c_str(), &status) == 0;
            if (same && status.st_dev == output.st_dev && status.st_ino == output.st_ino) {
                Complain("output '%s': is the input '%s'; write the output to another file", path_.c_str(),
                         input.c_str());
                return true;
            }
        }
        return false;
    }

    // The name to replace: the path with its symbolic links followed, to the file or to where a dangling link's
    // target will be created.
    bool FindTarget() {
        std::string path = path_;
        for (int links = 0;; ++links) {
            struct stat status;
            if (lstat(path.c_str(), &status) != 0) {
                if (errno != ENOENT) {
                    Complain("output '%s': %s", path_.c_str(), strerror(errno));
                    return false;
                }
                break;
            }
            if (!S_ISLNK(status.st_mode)) break;
            if (links == 40) {
                Complain("output '%s': too many levels of symbolic links", path_.c_str());
                return false;
            }
            std::vector<char> text(static_cast<size_t>(status.st_size > 0 ? status.st_size : PATH_MAX) + 1);
            ssize_t length = readlink(path.c_str(), text.data(), text.size());
            if (length < 0 || static_cast<size_t>(length) >= text.size()) {
                Complain("output '%s': cannot read the link %s", path_.c_str(), path.c_str());
                return false;
            }
            std::string next(text.data(), static_cast<size_t>(length));
            size_t slash = path.rfind('/');
            path = next[0] == '/' || slash == std::string::npos ? next : path.substr(0, slash + 1) + next;
        }
        target_ = path;
        return true;
    }

    bool OpenBeside() {
        if (!FindTarget()) return false;
        std::string pattern = target_ + ".tmp-XXXXXX";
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

    // Standard output gets the output only once it is complete, so a failure writes nothing there.
    bool OpenSpool() {
        const char* directory = getenv("TMPDIR");
        if (directory == nullptr || *directory == '\0') directory = "/tmp";
        int fd = open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) {
            Complain("cannot create a temporary file in %s: %s", directory, strerror(errno));
            return false;
        }
        file_.reset(fd);
        return true;
    }

    bool CopySpoolToStandardOutput() {
        if (lseek(file_.get(), 0, SEEK_SET) != 0) {
            Complain("temporary file: %s", strerror(errno));
            return false;
        }
        std::vector<unsigned char> chunk(kCopyChunk);
        for (;;) {
            ssize_t got = ReadSome(file_.get(), chunk.data(), chunk.size(), "temporary file", "output");
            if (got < 0) return false;
            if (got == 0) return true;
            if (!WriteFully(STDOUT_FILENO, chunk.data(), static_cast<size_t>(got), "standard output")) return false;
        }
    }

    std::string path_;
    std::string target_;
    std::string temporary_;
    bool toStandardOutput_ = false;
    Descriptor file_;
};

// The options of a command that were given, by their long names ("--key").
using OptionValues = std::map<std::string, std::string>;

OptionValues GivenOptions(const CLI::App& command) {
    OptionValues values;
    for (const CLI::Option* option : command.get_options()) {
        if (option->count() == 0 || option->get_lnames().empty()) continue;
        const std::string name = "--" + option->get_lnames().front();
        if (name == "--help" || name == "--passin") continue;
        values[name] = option->get_expected() == 0 ? std::string() : option->results().back();
    }
    return values;
}

// --passin as openssl reads it: pass:TEXT, env:VARIABLE, file:PATH or fd:NUMBER, the last two up to the first
// line end.
bool ReadPassphrase(const std::string& source) {
    size_t colon = source.find(':');
    std::string kind = source.substr(0, colon);
    std::string rest = colon == std::string::npos ? std::string() : source.substr(colon + 1);
    if (colon == std::string::npos || (kind != "pass" && kind != "env" && kind != "file" && kind != "fd")) {
        Complain("--passin '%s': give pass:TEXT, env:VARIABLE, file:PATH or fd:NUMBER", source.c_str());
        return false;
    }
    passphraseGiven = true;
    if (kind == "pass") {
        passphrase = rest;
        return true;
    }
    if (kind == "env") {
        const char* value = getenv(rest.c_str());
        if (value == nullptr) {
            Complain("--passin env:%s: the variable is not set", rest.c_str());
            return false;
        }
        passphrase = value;
        return true;
    }
    Descriptor owned;
    int fd = -1;
    if (kind == "file") {
        if (!OpenForReading(rest, "passphrase file", &owned)) return false;
        fd = owned.get();
    } else {
        char* end = nullptr;
        long number = strtol(rest.c_str(), &end, 10);
        if (rest.empty() || *end != '\0' || number < 0 || number > INT_MAX ||
            fcntl(static_cast<int>(number), F_GETFD) < 0) {
            Complain("--passin fd:%s: not an open file descriptor", rest.c_str());
            return false;
        }
        fd = static_cast<int>(number);
    }
    // One byte at a time, so that nothing past the line is taken from a descriptor shared with others.
    passphrase.clear();
    char byte;
    for (;;) {
        ssize_t got = ReadSome(fd, &byte, 1, source, "passphrase");
        if (got < 0) return false;
        if (got == 0 || byte == '\n') break;
        passphrase += byte;
    }
    if (!passphrase.empty() && passphrase.back() == '\r') passphrase.pop_back();
    return true;
}

struct Sha256 {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context{EVP_MD_CTX_new()};

    bool Begin() { return context != nullptr && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) > 0; }
    bool Add(const unsigned char* data, size_t size) { return EVP_DigestUpdate(context.get(), data, size) > 0; }
    // Hashes everything left in `fd`, from where it stands to its end.
    bool AddRest(int fd, const std::string& path, const char* role) {
        std::vector<unsigned char> chunk(kCopyChunk);
        for (;;) {
            ssize_t got = ReadSome(fd, chunk.data(), chunk.size(), path, role);
            if (got < 0) return false;
            if (got == 0) return true;
            if (!Add(chunk.data(), static_cast<size_t>(got))) return false;
        }
    }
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
    if (!hash.AddRest(file.get(), path, "file")) return false;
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

int RunIndex(OptionValues options) {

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

    Output output(options["--out"]);
    if (!output.Open({options["--key"], bodyPath})) return 1;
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

// Reads a digest from exactly one of --digest, --digest-file and --file; the exit status on failure.
int DigestFromOptions(OptionValues& options, unsigned char (&digest)[kDigestBytes]) {
    size_t sources = options.count("--digest") + options.count("--digest-file") + options.count("--file");
    if (sources != 1) {
        Complain("give exactly one of --digest, --digest-file and --file");
        return 2;
    }
    if (options.count("--digest") != 0) {
        if (ParseHexDigest(options["--digest"], digest)) return 0;
        Complain("--digest '%s': not 64 hexadecimal digits", options["--digest"].c_str());
        return 2;
    }
    if (options.count("--file") != 0) return Sha256OfFile(options["--file"], digest) ? 0 : 1;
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
    return 0;
}

int RunSign(OptionValues options) {
    unsigned char digest[kDigestBytes];
    if (int status = DigestFromOptions(options, digest); status != 0) return status;
    Pkey key = LoadKey(options["--key"], true);
    if (key == nullptr) return 1;

    unsigned char signature[kSignatureBytes];
    if (!SignDigest(key.get(), digest, signature)) return 1;
    std::vector<std::string> inputs = {options["--key"]};
    for (const char* input : {"--digest-file", "--file"}) {
        if (options.count(input) != 0) inputs.push_back(options[input]);
    }
    Output output(options["--out"]);
    if (!output.Open(inputs) || !WriteFully(output.fd(), signature, sizeof signature, output.path())) return 1;
    return output.Commit() ? 0 : 1;
}

int RunTableEntry(OptionValues options) {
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

bool VerifyDigest(EVP_PKEY* key, const unsigned char (&digest)[kDigestBytes], const unsigned char* signature) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    bool verified = context != nullptr && EVP_PKEY_verify_init(context.get()) > 0 &&
                    signing::SetPssParameters(context.get()) &&
                    EVP_PKEY_verify(context.get(), signature, kSignatureBytes, digest, kDigestBytes) == 1;
    ERR_clear_error();
    return verified;
}

// An index file as the module checks it: at least a header long, a body after the body offset, the key's
// modulus in the header and its signature over the body. The reason it fails in *reason.
bool VerifyIndexFile(EVP_PKEY* key, const std::string& path, std::string* reason) {
    Descriptor file;
    if (!OpenForReading(path, "index file", &file)) return false;
    struct stat status;
    if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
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
        ssize_t got = ReadSome(file.get(), header.data() + total, header.size() - total, path, "index file");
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
    if (!hash.Begin() || lseek(file.get(), static_cast<off_t>(bodyOffset), SEEK_SET) < 0) {
        *reason = "cannot read the body";
        return false;
    }
    if (!hash.AddRest(file.get(), path, "index file")) return false;
    unsigned char digest[kDigestBytes];
    if (!hash.Finish(digest)) return false;
    if (!VerifyDigest(key, digest, header.data() + index_file::kSignatureField)) {
        *reason = "the signature does not match the body";
        return false;
    }
    return true;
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
    unsigned char digest[kDigestBytes];
    if (!index) {
        if (int status = DigestFromOptions(options, digest); status != 0) return status;
    }
    Pkey key = LoadKey(options["--key"], false);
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

}  // namespace

int main(int argc, char** argv) {
    CLI::App app(kDescription, "agent-sign");
    SetUpCommandLine(app, kFooter);
    app.require_subcommand(1);
    std::string passin;
    auto addKey = [&](CLI::App* command, const std::string& help) {
        command->add_option("--key")->description(help)->type_name("FILE")->required();
        command->add_option("--passin", passin, "where the key's passphrase comes from")->type_name("SOURCE");
    };
    CLI::App* index = app.add_subcommand("index",
                                         "make an index file: a header with the signer's modulus and "
                                         "signature, then the body");
    index->description(kIndexDescription);
    addKey(index, "the signing key, PEM or DER");
    index->add_option("--body")
        ->description("the content to sign, '-' for standard input; not empty")
        ->type_name("FILE")
        ->required();
    index->add_option("--out")
        ->description("the index file to write, '-' for standard output")
        ->type_name("FILE")
        ->required();
    index->add_option("--body-offset")
        ->description("where the body starts, 544 to 65535 (default 544)")
        ->type_name("N");

    CLI::App* sign = app.add_subcommand("sign", "make a 256-byte detached signature over a SHA-256 digest");
    sign->description(kSignDescription);
    addKey(sign, "the signing key, PEM or DER");
    auto addDigest = [](CLI::App* command) {
        command->add_option("--digest")->description("the digest as 64 hexadecimal digits")->type_name("HEX");
        command->add_option("--digest-file")
            ->description("the digest as a file of exactly 32 bytes")
            ->type_name("FILE");
        command->add_option("--file")
            ->description("the digest of FILE's content, '-' for standard input")
            ->type_name("FILE");
    };
    addDigest(sign);
    sign->add_option("--out")
        ->description("the signature file to write, '-' for standard output")
        ->type_name("FILE")
        ->required();

    CLI::App* tableEntry = app.add_subcommand("table-entry",
                                              "print a public key as the module's 294-byte key "
                                              "table entry");
    tableEntry->description(kTableEntryDescription);
    addKey(tableEntry, "a public or private key, PEM or DER");
    tableEntry->add_flag("--c")->description("print a C initializer list instead of hexadecimal");

    CLI::App* verify = app.add_subcommand("verify", "check an index file or a detached signature with a public key");
    verify->description(kVerifyDescription);
    addKey(verify, "the public (or private) key to check against, PEM or DER");
    verify->add_option("--index")->description("the index file to check")->type_name("FILE");
    verify->add_option("--signature")->description("the detached signature to check")->type_name("SIG");
    addDigest(verify);

    for (CLI::App* command : {index, sign, tableEntry, verify}) command->set_help_flag("-h,--help", "print this help");
    std::vector<CLI::App*> commands = app.get_subcommands([](const CLI::App*) { return true; });
    bool known = argc > 1 && std::any_of(commands.begin(), commands.end(),
                                         [&](const CLI::App* command) { return command->get_name() == argv[1]; });
    if (argc > 1 && argv[1][0] != '-' && !known) {
        Complain("unknown command '%s'\nRun 'agent-sign --help' for the commands.", argv[1]);
        return kExitUsage;
    }
    int status = kExitDone;
    if (!ParseCommandLine(app, argc, argv, &status)) return status;
    if (!passin.empty() && !ReadPassphrase(passin)) return kExitUsage;
    if (index->parsed()) return RunIndex(GivenOptions(*index));
    if (sign->parsed()) return RunSign(GivenOptions(*sign));
    if (tableEntry->parsed()) return RunTableEntry(GivenOptions(*tableEntry));
    return RunVerify(GivenOptions(*verify));
}
