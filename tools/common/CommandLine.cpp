// What the tools share in reading their command lines.
#include "CommandLine.h"

#include <stdio.h>

#include "Numbers.h"

#ifndef AGENT_VERSION
#error "AGENT_VERSION names the project's version"
#endif

namespace {

// CLI11's words for a mistake, except that a word it did not expect is named for what it is, an unknown option
// or an argument too many, and first: a mistyped option is the cause of the required one that seems missing.
std::string UsageMessage(const CLI::App& app, const CLI::ParseError& error) {
    std::vector<std::string> extras = app.remaining(true);
    for (const std::string& word : extras) {
        if (word.size() > 1 && word[0] == '-') return "unknown option '" + word + "'";
    }
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr && !extras.empty()) {
        return "unexpected argument '" + extras.front() + "'";
    }
    return error.what();
}

}  // namespace

void SetUpCommandLine(CLI::App& app, const std::string& footer) {
    app.set_version_flag("--version", app.get_name() + " " AGENT_VERSION, "print the version and exit");
    app.set_help_flag("-h,--help", "print this help and exit");
    app.get_formatter()->column_width(30);
    std::string exitStatus = "Exit status: 0 done, 1 the work failed, 2 bad usage.";
    app.footer(footer.empty() ? exitStatus : footer + "\n\n" + exitStatus);
}

bool ParseCommandLine(CLI::App& app, int argc, char** argv, int* status) {
    try {
        app.parse(argc, argv);
        return true;
    } catch (const CLI::CallForHelp&) {
        fputs(app.help().c_str(), stdout);
        *status = kExitDone;
    } catch (const CLI::CallForVersion&) {
        printf("%s\n", app.version().c_str());
        *status = kExitDone;
    } catch (const CLI::ParseError& error) {
        fprintf(stderr, "%s: %s\nRun '%s --help' for the options.\n", app.get_name().c_str(),
                UsageMessage(app, error).c_str(), app.get_name().c_str());
        *status = kExitUsage;
    }
    return false;
}

CLI::Validator UnsignedNumber() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            uint64_t value;
            if (!ParseUnsigned(text, UINT64_MAX, &value)) return "'" + text + "' is not an unsigned number";
            // CLI11 reads a leading zero as octal: it is given the number in plain decimal instead.
            text = std::to_string(value);
            return "";
        },
        "");
}
