// What the tools share in reading their command lines.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

// The exit statuses every tool documents.
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Gives `app` what every tool has: --help, --version with the project's version, and the exit status section
// after `footer` (which may be empty).
void SetUpCommandLine(CLI::App& app, const std::string& footer);

// Parses the command line. False when the program should end at once with `*status`: 0 after --help or
// --version (printed on standard output), 2 after a usage error (printed on standard error).
bool ParseCommandLine(CLI::App& app, int argc, char** argv, int* status);

// Unsigned numbers in decimal, or hexadecimal after 0x, never octal; refuses a sign, which CLI11 would otherwise
// wrap into a huge unsigned value. A transform (Option::transform): it hands CLI11 the number in plain decimal.
CLI::Validator UnsignedNumber();
