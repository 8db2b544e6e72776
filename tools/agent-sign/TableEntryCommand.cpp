// agent-sign table-entry: a public key as the module's key table holds it.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <openssl/x509.h>

#include "Commands.h"
#include "Keys.h"

namespace {

constexpr size_t kTableEntryBytes = 294;

const char kTableEntryDescription[] =
    "print a public key as the module's key table entry\n"
    "\n"
    "Prints the key's public half as the 294-byte DER SubjectPublicKeyInfo that the\n"
    "module's key table holds: one line of hexadecimal, or with --c a C initializer\n"
    "list.";

}  // namespace

CLI::App* AddTableEntryCommand(CLI::App& app, std::string* passin) {
    CLI::App* tableEntry = app.add_subcommand("table-entry", kTableEntryDescription);
    AddKeyOptions(tableEntry, "a public or private key, PEM or DER", passin);
    tableEntry->add_flag("--c")->description("print a C initializer list, not hexadecimal");
    return tableEntry;
}

int RunTableEntry(OptionValues options) {
    pal::PkeyPtr key = LoadKey(options["--key"], false);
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
