// agent-sign index: an index file, its header signing the body that follows.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "Commands.h"
#include "Keys.h"
#include "Output.h"

namespace {

const char kIndexDescription[] =
    "make an index file: a signed header, then the body\n"
    "\n"
    "Writes an index file: a 544-byte header, zero padding up to the body offset,\n"
    "then the body. The header holds the body offset (bytes 16-17, little-endian),\n"
    "the signing key's modulus (bytes 32-287, big-endian) and the signature over the\n"
    "SHA-256 digest of the body (bytes 288-543). Index files verify only with\n"
    "built-in key 0. A body offset below 544 would put the signature inside the\n"
    "bytes it signs: refused.";

}  // namespace

CLI::App* AddIndexCommand(CLI::App& app, std::string* passin) {
    CLI::App* index = app.add_subcommand("index", kIndexDescription);
    AddKeyOptions(index, "the signing key, PEM or DER", passin);
    index->add_option("--body")
        ->description("the content to sign ('-': standard input)")
        ->type_name("FILE")
        ->required();
    index->add_option("--out")
        ->description("the index file ('-': standard output)")
        ->type_name("FILE")
        ->required();
    index->add_option("--body-offset")
        ->description("where the body starts, 544 (default) to 65535")
        ->type_name("N");
    return index;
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

    pal::PkeyPtr key = LoadKey(options["--key"], true);
    if (key == nullptr) return 1;
    const std::string& bodyPath = options["--body"];
    pal::Descriptor body;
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
        ssize_t got = ReadSome(body.Get(), chunk.data(), chunk.size(), bodyPath, "body");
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
