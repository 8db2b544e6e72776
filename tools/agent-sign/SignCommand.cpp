// agent-sign sign: a detached signature over a digest.
#include "Commands.h"
#include "Keys.h"
#include "Output.h"

namespace {

const char kSignDescription[] =
    "make a detached signature over a SHA-256 digest\n"
    "\n"
    "Writes the 256-byte signature (big-endian) over a SHA-256 digest: given as\n"
    "--digest or --digest-file, or that of the content of --file.";

}  // namespace

CLI::App* AddSignCommand(CLI::App& app, std::string* passin) {
    CLI::App* sign = app.add_subcommand("sign", kSignDescription);
    AddKeyOptions(sign, "the signing key, PEM or DER", passin);
    AddDigestOptions(sign);
    sign->add_option("--out")
        ->description("the signature file ('-': standard output)")
        ->type_name("FILE")
        ->required();
    return sign;
}

int RunSign(OptionValues options) {
    unsigned char digest[kDigestBytes];
    if (int status = DigestFromOptions(options, digest); status != 0) return status;
    pal::PkeyPtr key = LoadKey(options["--key"], true);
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
