// agent-host: loads the agent module by path, as a host application does, and calls its exports in order.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "AgentExports.h"
#include "CallReasons.h"
#include "CommandLine.h"
#include "ModuleLoader.h"
#include "Numbers.h"
#include "PrintableText.h"

namespace {

const char kDescription[] =
    "Loads the agent module as a host application does, runs the commands in order in\n"
    "one process, then unloads it (or, with --no-unload, exits with the module still\n"
    "loaded). Every command's arguments are checked before the module is loaded.";

const char kFooter[] =
    "Commands:\n"
    "  initialize                 InitializeFunc\n"
    "  close                      CloseRpcFunc\n"
    "  trace TEXT [BYTES]         TraceOutput with TEXT as UTF-16; BYTES overrides\n"
    "                             the byte count\n"
    "  trace-critical TEXT [BYTES]\n"
    "                             TraceOutputCritical, likewise\n"
    "  verify-index PATH          KELMIndexFileVerification of the index file PATH\n"
    "  verify-signature SIGNATURE DIGEST KEY-INDEX\n"
    "                             KELMSigVerification of the signature in file\n"
    "                             SIGNATURE over DIGEST (64 hex digits, or the name\n"
    "                             of a file holding the 32 bytes) with built-in key\n"
    "                             KEY-INDEX (0 or 1; any number is passed on)\n"
    "  device-status CODE STATUS  RpcGetNBDeviceStatusFunc with deviceCode CODE and\n"
    "                             deviceStatus STATUS\n"
    "  device-id ID               RpcDeviceIdExistFunc with deviceId ID\n"
    "  request CODE DATA          RpcAgentRequestFunc with requestCode CODE and the\n"
    "                             bytes of DATA (with --hex: DATA in hexadecimal) as\n"
    "                             buffer; prints the buffer that comes back in hex\n"
    "  sleep MILLISECONDS         pause\n"
    "  wait                       pause until a line arrives on standard input\n"
    "\n"
    "Numbers are decimal (a leading 0 changes nothing), or hexadecimal after 0x,\n"
    "read as the service reads its registry.\n"
    "Each command prints one line with the export it called and its result; text from\n"
    "the command line is shown escaped (\\uXXXX for anything but printable ASCII), as\n"
    "the service logs it.\n"
    "A verification or service call that returns 0 is a failure: it ends the run, the\n"
    "module is unloaded and the exit status is 1. With --keep-going every command\n"
    "runs and the exit status is 1 when any failed.\n"
    "Below a failure, standard error says why (\"  reason: \" lines): what the module\n"
    "traced during the call, and the RPC runtime's events (provider WinPal-Rpc) with\n"
    "their status named. agent-host hears them in a trace session of its own, which\n"
    "needs no tracing group; --quiet leaves them out.\n"
    "\n"
    "Exit status: 0 every call succeeded, 1 a call failed or the module could not be\n"
    "loaded, 2 bad usage.";

struct Exports {
    decltype(&RpcGetNBDeviceStatusFunc) deviceStatus;
    decltype(&RpcDeviceIdExistFunc) deviceIdExist;
    decltype(&RpcAgentRequestFunc) agentRequest;
    decltype(&KELMIndexFileVerification) verifyIndex;
    decltype(&KELMSigVerification) verifySignature;
    decltype(&InitializeFunc) initialize;
    decltype(&CloseRpcFunc) close;
    decltype(&TraceOutput) trace;
    decltype(&TraceOutputCritical) traceCritical;
};

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::u16string Utf16FromUtf8(const char* text) {
    std::u16string units;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    while (*bytes != 0) {
        unsigned int lead = *bytes;
        int extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : -1;
        unsigned int codePoint = extra == 0 ? lead : extra == 1 ? lead & 0x1F : extra == 2 ? lead & 0x0F : lead & 0x07;
        bool valid = extra >= 0;
        ++bytes;
        for (int i = 0; valid && i < extra; ++i, ++bytes) {
            if ((*bytes & 0xC0) != 0x80) valid = false;
            else codePoint = (codePoint << 6) | (*bytes & 0x3F);
        }
        if (!valid || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) codePoint = 0xFFFD;
        if (codePoint >= 0x10000) {
            codePoint -= 0x10000;
            units += static_cast<char16_t>(0xD800 + (codePoint >> 10));
            units += static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF));
        } else {
            units += static_cast<char16_t>(codePoint);
        }
    }
    return units;
}

bool ReadWholeFile(const char* path, std::vector<unsigned char>* bytes) {
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return false;
    unsigned char chunk[65536];
    size_t count;
    while ((count = fread(chunk, 1, sizeof chunk, file)) > 0) bytes->insert(bytes->end(), chunk, chunk + count);
    bool ok = ferror(file) == 0;
    fclose(file);
    return ok;
}

// WCHAR is wchar_t on Windows and char16_t elsewhere; both hold the same UTF-16 units.
LPCWSTR WideText(const std::u16string& text) { return reinterpret_cast<LPCWSTR>(text.c_str()); }

// Pairs of hexadecimal digits as bytes; false, with nothing added, when the text is not that.
bool ParseHex(const char* text, std::vector<BYTE>* bytes) {
    size_t length = strlen(text);
    if (length % 2 != 0 || strspn(text, "0123456789abcdefABCDEF") != length) return false;
    for (size_t i = 0; i < length; i += 2) {
        char pair[3] = {text[i], text[i + 1], '\0'};
        bytes->push_back(static_cast<BYTE>(strtoul(pair, nullptr, 16)));
    }
    return true;
}

// 64 hexadecimal digits, or else the name of a file whose bytes are the digest.
bool ReadDigest(const char* argument, std::vector<unsigned char>* digest) {
    if (strlen(argument) == 64 && ParseHex(argument, digest)) return true;
    return ReadWholeFile(argument, digest);
}

// Decimal or 0x hexadecimal, read as the service reads its registry: "010" is ten.
bool ParseInt(const char* text, long long* value) {
    int32_t parsed;
    if (!ParseInt32(text, &parsed)) return false;
    *value = parsed;
    return true;
}

template <typename Function>
bool Resolve(void* module, const char* name, Function* function) {
    *function = reinterpret_cast<Function>(FindAgentExport(module, name));
    if (*function == nullptr) fprintf(stderr, "agent-host: the module does not export %s\n", name);
    return *function != nullptr;
}

// Text from the command line as the output shows it: printable ASCII as it is, anything else as \uXXXX of its
// UTF-16 code units, so that a line stays one line whatever the caller passed.
std::string Printable(const char* utf8) { return PrintableUnits(Utf16FromUtf8(utf8)); }

// The usage line names the commands that follow the options.
class CommandsFormatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App*, std::string name) const override {
        return "Usage: " + name + " [OPTIONS] COMMAND [ARGS] [COMMAND [ARGS]]...\n";
    }
};

// One command, its arguments checked and converted before the module is loaded.
struct Command {
    std::string name;
    std::vector<const char*> arguments;  // as given
    long long numbers[2] = {0, 0};
    std::u16string text;
    std::vector<BYTE> bytes;   // request data, or the signature
    std::vector<BYTE> digest;
};

bool Usage(const std::string& message) {
    fprintf(stderr, "agent-host: %s\nRun 'agent-host --help' for the commands.\n", message.c_str());
    return false;
}

// Reads the commands from `words`; false, with the reason on standard error, for the first one that is wrong.
bool ParseCommands(const std::vector<std::string>& words, bool hexData, std::vector<Command>* commands) {
    for (size_t i = 0; i < words.size(); ++i) {
        Command command;
        command.name = words[i];
        auto take = [&](size_t count) {
            if (words.size() - i - 1 < count) return false;
            for (size_t k = 0; k < count; ++k) command.arguments.push_back(words[++i].c_str());
            return true;
        };
        const std::string& name = command.name;
        if (name == "initialize" || name == "close" || name == "wait") {
        } else if (name == "trace" || name == "trace-critical") {
            if (!take(1)) return Usage(name + " needs TEXT");
            command.text = Utf16FromUtf8(command.arguments[0]);
            command.numbers[0] = static_cast<long long>(command.text.size() * sizeof(char16_t));
            if (i + 1 < words.size() && ParseInt(words[i + 1].c_str(), &command.numbers[0])) {
                ++i;
            }
        } else if (name == "verify-index") {
            if (!take(1)) return Usage("verify-index needs PATH");
            command.text = Utf16FromUtf8(command.arguments[0]);
        } else if (name == "verify-signature") {
            if (!take(3)) return Usage("verify-signature needs SIGNATURE DIGEST KEY-INDEX");
            if (!ReadWholeFile(command.arguments[0], &command.bytes)) {
                return Usage("cannot read the signature file " + Printable(command.arguments[0]));
            }
            if (!ReadDigest(command.arguments[1], &command.digest)) {
                return Usage(Printable(command.arguments[1]) + " is neither 64 hex digits nor a readable file");
            }
            if (!ParseInt(command.arguments[2], &command.numbers[0])) {
                return Usage("KEY-INDEX must be a 32-bit integer");
            }
        } else if (name == "device-status") {
            if (!take(2) || !ParseInt(command.arguments[0], &command.numbers[0]) ||
                !ParseInt(command.arguments[1], &command.numbers[1])) {
                return Usage("device-status needs CODE and STATUS, 32-bit integers");
            }
        } else if (name == "device-id") {
            if (!take(1)) return Usage("device-id needs ID");
            command.text = Utf16FromUtf8(command.arguments[0]);
        } else if (name == "request") {
            if (!take(2) || !ParseInt(command.arguments[0], &command.numbers[0])) {
                return Usage("request needs CODE (a 32-bit integer) and DATA");
            }
            const char* data = command.arguments[1];
            if (hexData && !ParseHex(data, &command.bytes)) {
                return Usage("request DATA '" + Printable(data) + "' is not hexadecimal bytes (--hex)");
            }
            if (!hexData) command.bytes.assign(data, data + strlen(data));
        } else if (name == "sleep") {
            uint64_t milliseconds = 0;
            if (!take(1) || !ParseUnsigned(command.arguments[0], 3600000, &milliseconds)) {
                return Usage("sleep needs MILLISECONDS (0 to 3600000)");
            }
            command.numbers[0] = static_cast<long long>(milliseconds);
        } else if (name[0] == '-') {
            return Usage("unknown option '" + Printable(name.c_str()) + "' (options come before the commands)");
        } else {
            return Usage("unknown command '" + Printable(name.c_str()) + "'");
        }
        commands->push_back(std::move(command));
    }
    return true;
}

// Runs one command; false when its export reported a failure.
bool RunCommand(const Exports& exports, Command& command) {
    const std::string& name = command.name;
    bool succeeded = true;
    if (name == "initialize") {
        printf("InitializeFunc -> %d\n", exports.initialize());
    } else if (name == "close") {
        printf("CloseRpcFunc -> %d\n", exports.close());
    } else if (name == "trace" || name == "trace-critical") {
        long long bytes = command.numbers[0];
        if (bytes > static_cast<long long>(command.text.size() * sizeof(char16_t))) {
            // Never let the module read past the text it was given.
            command.text.resize((static_cast<size_t>(bytes) + 1) / 2, u'\0');
        }
        bool critical = name == "trace-critical";
        (critical ? exports.traceCritical : exports.trace)(static_cast<int>(bytes), command.text.data());
        printf("%s(%lld bytes) -> done\n", critical ? "TraceOutputCritical" : "TraceOutput", bytes);
    } else if (name == "verify-index") {
        BOOL verified = exports.verifyIndex(WideText(command.text));
        printf("KELMIndexFileVerification(%s) -> %d\n", Printable(command.arguments[0]).c_str(), verified);
        succeeded = verified != FALSE;
    } else if (name == "verify-signature") {
        BOOL verified = exports.verifySignature(command.bytes.data(), static_cast<DWORD>(command.bytes.size()),
                                                command.digest.data(), static_cast<DWORD>(command.digest.size()),
                                                static_cast<int>(command.numbers[0]));
        printf("KELMSigVerification(%s: %zu-byte signature, %s: %zu-byte digest, key %lld) -> %d\n",
               Printable(command.arguments[0]).c_str(), command.bytes.size(), Printable(command.arguments[1]).c_str(),
               command.digest.size(), command.numbers[0], verified);
        succeeded = verified != FALSE;
    } else if (name == "device-status") {
        int deviceStatus = static_cast<int>(command.numbers[1]);
        BYTE reply = 0;
        BOOLEAN done = exports.deviceStatus(nullptr, static_cast<int>(command.numbers[0]), &deviceStatus, &reply);
        printf("RpcGetNBDeviceStatusFunc(%lld) -> %d reply=%d deviceStatus=%d\n", command.numbers[0], done, reply,
               deviceStatus);
        succeeded = done != 0;
    } else if (name == "device-id") {
        BYTE reply = 0;
        BOOLEAN done = exports.deviceIdExist(nullptr, WideText(command.text), &reply);
        printf("RpcDeviceIdExistFunc(%s) -> %d reply=%d\n", Printable(command.arguments[0]).c_str(), done, reply);
        succeeded = done != 0;
    } else if (name == "request") {
        std::vector<BYTE>& buffer = command.bytes;
        int reply = 0;
        BOOLEAN done = exports.agentRequest(nullptr, static_cast<int>(command.numbers[0]),
                                            static_cast<int>(buffer.size()), buffer.data(), &reply);
        printf("RpcAgentRequestFunc(%lld, %zu bytes) -> %d reply=%d buffer=", command.numbers[0], buffer.size(), done,
               reply);
        for (BYTE byte : buffer) printf("%02x", byte);
        printf("\n");
        succeeded = done != 0;
    } else if (name == "sleep") {
        SleepMilliseconds(static_cast<unsigned>(command.numbers[0]));
    } else if (name == "wait") {
        printf("waiting for a line on standard input\n");
        fflush(stdout);
        char line[256];
        if (fgets(line, sizeof line, stdin) == nullptr) fprintf(stderr, "agent-host: standard input ended\n");
    }
    fflush(stdout);
    return succeeded;
}

}  // namespace

int main(int argc, char** argv) {
    const char* environmentModule = getenv("AGENT_MODULE");
    std::string modulePath =
        environmentModule != nullptr && *environmentModule != '\0' ? environmentModule : DefaultAgentModule();
    bool noUnload = false;
    bool keepGoing = false;
    bool hexData = false;
    bool quiet = false;
    CLI::App app(kDescription, "agent-host");
    SetUpCommandLine(app, "");
    app.formatter(std::make_shared<CommandsFormatter>());
    app.footer(kFooter);
    // Options come first; the first word that is not one starts the commands.
    app.prefix_command();
    app.add_option("--module", modulePath, "the module; default $AGENT_MODULE, else the\n"
                                           "one in the library folder beside agent-host")
        ->type_name("PATH");
    app.add_flag("--no-unload", noUnload, "end the process without unloading the module");
    app.add_flag("-k,--keep-going", keepGoing, "run every command even after a call failed");
    app.add_flag("--hex", hexData, "request DATA is hexadecimal bytes");
    app.add_flag("-q,--quiet", quiet, "do not say why a call failed");
    int status = kExitDone;
    if (!ParseCommandLine(app, argc, argv, &status)) return status;
    std::vector<std::string> words = app.remaining();
    if (words.empty()) {
        Usage("no command given");
        return kExitUsage;
    }
    std::vector<Command> commands;
    if (!ParseCommands(words, hexData, &commands)) return kExitUsage;
    WriteOutputByLine();

    CallReasons reasons;
    std::string reasonsError;
    bool reasonsHeard = quiet || reasons.Start(&reasonsError);

    std::string loadError;
    void* module = LoadAgentModule(modulePath.c_str(), &loadError);
    if (module == nullptr) {
        fprintf(stderr, "agent-host: cannot load %s: %s\n", modulePath.c_str(), loadError.c_str());
        return kExitFailed;
    }
    printf("loaded %s\n", LoadedModulePath(module, modulePath).c_str());
    Exports exports{};
    status = kExitFailed;
    if (Resolve(module, "RpcGetNBDeviceStatusFunc", &exports.deviceStatus) &&
        Resolve(module, "RpcDeviceIdExistFunc", &exports.deviceIdExist) &&
        Resolve(module, "RpcAgentRequestFunc", &exports.agentRequest) &&
        Resolve(module, "KELMIndexFileVerification", &exports.verifyIndex) &&
        Resolve(module, "KELMSigVerification", &exports.verifySignature) &&
        Resolve(module, "InitializeFunc", &exports.initialize) && Resolve(module, "CloseRpcFunc", &exports.close) &&
        Resolve(module, "TraceOutput", &exports.trace) &&
        Resolve(module, "TraceOutputCritical", &exports.traceCritical)) {
        status = kExitDone;
        for (Command& command : commands) {
            reasons.Clear();
            if (RunCommand(exports, command)) continue;
            if (!quiet) {
                std::vector<std::string> lines = reasons.Take();
                if (!reasonsHeard) lines.push_back("unknown: " + reasonsError);
                if (lines.empty()) lines.push_back("nothing was traced during the call");
                for (const std::string& line : lines) fprintf(stderr, "  reason: %s\n", line.c_str());
            }
            status = kExitFailed;
            if (!keepGoing) {
                printf("stopping: %s failed (--keep-going runs the rest)\n", command.name.c_str());
                break;
            }
        }
    }
    if (noUnload) {
        printf("exiting with the module loaded\n");
        fflush(stdout);
        exit(status);
    }
    UnloadAgentModule(module);
    printf("unloaded\n");
    return status;
}
