// agent-sign: makes index files and detached signatures with an RSA-2048 private key, and prints key table entries.
#include <algorithm>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Commands.h"
#include "Keys.h"

namespace {

const char kDescription[] =
    "Signs for the agent module with an RSA-2048 private key (public exponent 65537), using RSASSA-PSS with\n"
    "SHA-256, MGF1 with SHA-256 and an 8-byte salt, and checks what it signed.";

const char kFooter[] =
    "Run 'agent-sign COMMAND --help' for a command's options.\n"
    "Outputs are written whole or not at all: a file is replaced once the new one is complete, through a\n"
    "symbolic link to the file it names; '-' is standard output. Other kinds of file (FIFOs, devices) and\n"
    "outputs that are an input are refused. An encrypted private key asks for its passphrase on the terminal\n"
    "unless --passin gives it: pass:TEXT, env:VARIABLE, file:PATH or fd:NUMBER (the first line), as openssl\n"
    "takes it.";

}  // namespace

int main(int argc, char** argv) {
    CLI::App app(kDescription, "agent-sign");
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
    if (!passin.empty() && !ReadPassphrase(passin)) return kExitUsage;
    if (index->parsed()) return RunIndex(GivenOptions(*index));
    if (sign->parsed()) return RunSign(GivenOptions(*sign));
    if (tableEntry->parsed()) return RunTableEntry(GivenOptions(*tableEntry));
    return RunVerify(GivenOptions(*verify));
}
