// What every command of the signer does with files: reports a failure, reads its inputs, writes and hashes.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "pal/host/openssl_pointers.h"
#include "Signing.h"
#include "pal/host/descriptor.h"

using signing::kDigestBytes;
using signing::kModulusBytes;
using signing::kSignatureBytes;

// What one read or write moves at most when copying or hashing a file.
constexpr size_t kCopyChunk = 1 << 20;

// One line on standard error, after "agent-sign: ".
void Complain(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The most specific reason OpenSSL queued, as " (reason)", or an empty string; clears the queue.
std::string OpenSslReason();

// Opens `path` to read, "-" for standard input; a directory is refused. `role` names the input in the message.
bool OpenForReading(const std::string& path, const char* role, pal::Descriptor* descriptor);
// Reads up to `limit` bytes; 0 is the end of the file, -1 an error (reported).
ssize_t ReadSome(int fd, void* buffer, size_t limit, const std::string& path, const char* role);
// Reads a small file whole; `limit` guards against a wrong, huge file. Sets `*tooLong` instead of failing when the
// file has more than `limit` bytes.
bool ReadSmallFile(const std::string& path, const char* role, size_t limit, std::vector<unsigned char>* data,
                   bool* tooLong);
bool WriteFully(int fd, const unsigned char* data, size_t size, const std::string& path);

struct Sha256 {
    pal::MdContextPtr context{EVP_MD_CTX_new()};

    bool Begin();
    bool Add(const unsigned char* data, size_t size);
    // Hashes everything left in `fd`, from where it stands to its end.
    bool AddRest(int fd, const std::string& path, const char* role);
    bool Finish(unsigned char (&digest)[kDigestBytes]);
};

bool Sha256OfFile(const std::string& path, unsigned char (&digest)[kDigestBytes]);
// 64 hexadecimal digits.
bool ParseHexDigest(const std::string& text, unsigned char (&digest)[kDigestBytes]);
