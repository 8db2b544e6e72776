// What every command of the signer does with files.
#include "Files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>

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

bool OpenForReading(const std::string& path, const char* role, pal::Descriptor* descriptor) {
    const int fd = pal::RetryOnInterrupt([&] {
        return path == "-" ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0) : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    });
    if (fd < 0) {
        Complain("%s '%s': %s", role, path.c_str(), strerror(errno));
        return false;
    }
    descriptor->Reset(fd);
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
    const ssize_t got = pal::RetryOnInterrupt([&] { return read(fd, buffer, limit); });
    if (got < 0) Complain("%s '%s': read failed: %s", role, path.c_str(), strerror(errno));
    return got;
}

// Reads a small file whole; `limit` guards against a wrong, huge file. Sets `*tooLong` instead of failing when the
// file has more than `limit` bytes.
bool ReadSmallFile(const std::string& path, const char* role, size_t limit, std::vector<unsigned char>* data,
                   bool* tooLong) {
    pal::Descriptor file;
    if (!OpenForReading(path, role, &file)) return false;
    data->assign(limit + 1, 0);
    size_t total = 0;
    while (total < data->size()) {
        ssize_t got = ReadSome(file.Get(), data->data() + total, data->size() - total, path, role);
        if (got < 0) return false;
        if (got == 0) break;
        total += static_cast<size_t>(got);
    }
    *tooLong = total > limit;
    data->resize(total > limit ? limit : total);
    return true;
}

bool WriteFully(int fd, const unsigned char* data, size_t size, const std::string& path) {
    while (size > 0) {
        const ssize_t written = pal::RetryOnInterrupt([&] { return write(fd, data, size); });
        if (written < 0) {
            Complain("output '%s': write failed: %s", path.c_str(), strerror(errno));
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool Sha256::Begin() { return context != nullptr && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) > 0; }

bool Sha256::Add(const unsigned char* data, size_t size) { return EVP_DigestUpdate(context.get(), data, size) > 0; }

bool Sha256::AddRest(int fd, const std::string& path, const char* role) {
    std::vector<unsigned char> chunk(kCopyChunk);
    for (;;) {
        ssize_t got = ReadSome(fd, chunk.data(), chunk.size(), path, role);
        if (got < 0) return false;
        if (got == 0) return true;
        if (!Add(chunk.data(), static_cast<size_t>(got))) return false;
    }
}

bool Sha256::Finish(unsigned char (&digest)[kDigestBytes]) {
    unsigned int length = 0;
    return EVP_DigestFinal_ex(context.get(), digest, &length) > 0 && length == kDigestBytes;
}

bool Sha256OfFile(const std::string& path, unsigned char (&digest)[kDigestBytes]) {
    pal::Descriptor file;
    if (!OpenForReading(path, "file", &file)) return false;
    Sha256 hash;
    if (!hash.Begin()) {
        Complain("SHA-256 unavailable%s", OpenSslReason().c_str());
        return false;
    }
    if (!hash.AddRest(file.Get(), path, "file")) return false;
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
