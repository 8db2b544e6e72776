// What the signer's commands share in their options.
#include "Commands.h"

#include <string.h>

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

void AddKeyOptions(CLI::App* command, const std::string& help, std::string* passin) {
    command->add_option("--key")->description(help)->type_name("FILE")->required();
    command->add_option("--passin", *passin, "where the key's passphrase comes from")->type_name("SOURCE");
}

void AddDigestOptions(CLI::App* command) {
    command->add_option("--digest")->description("the digest as 64 hexadecimal digits")->type_name("HEX");
    command->add_option("--digest-file")
        ->description("the digest as a file of exactly 32 bytes")
        ->type_name("FILE");
    command->add_option("--file")
        ->description("the digest of FILE's content ('-': standard input)")
        ->type_name("FILE");
}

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
