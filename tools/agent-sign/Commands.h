// The signer's commands: each adds its options to the command line and runs from the options given.
#pragma once

#include <map>
#include <string>

#include <CLI/CLI.hpp>

#include "Files.h"

using index_file::kHeaderBytes;
constexpr unsigned long long kMaxIndexFileBytes = 0x7FFFFFFF;

// The options of a command that were given, by their long names ("--key").
using OptionValues = std::map<std::string, std::string>;

OptionValues GivenOptions(const CLI::App& command);

// --key and --passin, which every command takes; --passin lands in `passin`.
void AddKeyOptions(CLI::App* command, const std::string& help, std::string* passin);
// --digest, --digest-file and --file, of which a command that takes a digest needs exactly one.
void AddDigestOptions(CLI::App* command);
// Reads a digest from exactly one of --digest, --digest-file and --file; the exit status on failure.
int DigestFromOptions(OptionValues& options, unsigned char (&digest)[kDigestBytes]);

CLI::App* AddIndexCommand(CLI::App& app, std::string* passin);
int RunIndex(OptionValues options);
CLI::App* AddSignCommand(CLI::App& app, std::string* passin);
int RunSign(OptionValues options);
CLI::App* AddTableEntryCommand(CLI::App& app, std::string* passin);
int RunTableEntry(OptionValues options);
CLI::App* AddVerifyCommand(CLI::App& app, std::string* passin);
int RunVerify(OptionValues options);
