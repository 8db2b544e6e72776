// What the tools share in reading their command lines.
#include "CommandLine.h"

#include <stdio.h>

#ifndef AGENT_VERSION
#error "AGENT_VERSION names the project's version"
#endif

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
        fprintf(stderr, "%s: %s\nRun '%s --help' for the options.\n", app.get_name().c_str(), error.what(),
                app.get_name().c_str());
        *status = kExitUsage;
    }
    return false;
}

CLI::Validator UnsignedNumber() {
    return CLI::Validator(
        [](const std::string& text) -> std::string {
            bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
            const char* digits = hex ? "0123456789abcdefABCDEF" : "0123456789";
            if (text.empty() || text.find_first_not_of(digits, hex ? 2 : 0) != std::string::npos) {
                return "'" + text + "' is not an unsigned number";
            }
            return "";
        },
        "");
}
