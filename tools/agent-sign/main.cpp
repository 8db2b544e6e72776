// agent-sign: makes index files and detached signatures with an RSA-2048 private key, and prints key table entries.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Commands.h"
#include "Keys.h"

namespace {

const char kDescription[] =
    "Signs for the agent module with an RSA-2048 private key (public exponent 65537),\n"
    "using RSASSA-PSS with SHA-256, MGF1 with SHA-256 and an 8-byte salt, and checks\n"
    "what it signed.";

const char kFooter[] =
    "Run 'agent-sign COMMAND --help' for a command's options.\n"
    "Outputs are written whole or not at all: a file is replaced once the new one is\n"
    "complete, through a symbolic link to the file it names, and a run killed at any\n"
    "moment leaves the old file and nothing else; '-' is standard output. Other kinds\n"
    "of file (FIFOs, devices) and outputs that are an input are refused. An encrypted\n"
    "private key asks for its passphrase on the terminal unless --passin gives it:\n"
    "pass:TEXT, env:VARIABLE, file:PATH, fd:NUMBER or stdin (the first line), as\n"
    "openssl takes it.";

// The list of commands shows the first line of each one's description: its summary.
class SummaryFormatter : public CLI::Formatter {
public:
    std::string make_subcommand(const CLI::App* command) const override {
        const std::string& description = command->get_description();
        std::stringstream out;
        CLI::detail::format_help(out, command->get_display_name(true), description.substr(0, description.find('\n')),
                                 column_width_);
        return out.str();
    }
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app(kDescription, "agent-sign");
    app.formatter(std::make_shared<SummaryFormatter>());
    SetUpCommandLine(app, kFooter);
    app.require_subcommand(1);
    std::string passin;
    CLI::App* index = AddIndexCommand(app, &passin);
    CLI::App* sign = AddSignCommand(app, &passin);
    CLI::App* tableEntry = AddTableEntryCommand(app, &passin);
    CLI::App* verify = AddVerifyCommand(app, &passin);
    for (CLI::App* command : {index, sign, tableEntry, verify}) command->set_help_flag("-h,--help", "print this help");
    std::vector<CLI::App*> commands = app.get_subcommands([](const CLI::App*) { return true; });
    bool known = argc > 1 && std::any_of(commands.begin(), commands.end(),
                                         [&](const CLI::App* command) { return command->get_name() == argv[1]; });
    if (argc > 1 && argv[1][0] != '-' && !known) {
        Complain("unknown command '%s'\nRun 'agent-sign --help' for the commands.", argv[1]);
        return kExitUsage;
    }
    int status = kExitDone;
    if (!ParseCommandLine(app, argc, argv, &status)) return status;
    for (CLI::App* command : commands) {
        if (!command->parsed() || passin != "stdin") continue;
        for (const auto& [name, value] : GivenOptions(*command)) {
            if (value == "-" && name != "--out") {
                Complain("--passin stdin and %s - would both read standard input", name.c_str());
                return kExitUsage;
            }
        }
    }
    if (!passin.empty() && !ReadPassphrase(passin)) return kExitUsage;
    if (index->parsed()) return RunIndex(GivenOptions(*index));
    if (sign->parsed()) return RunSign(GivenOptions(*sign));
    if (tableEntry->parsed()) return RunTableEntry(GivenOptions(*tableEntry));
    return RunVerify(GivenOptions(*verify));
}
