// agent-service: the background service of the agent interface, over the device registry, until SIGTERM or SIGINT.
#include <errno.h>
#include <grp.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "AgentProcedures.h"
#include "AgentRpcInterface.h"
#include "CommandLine.h"
#include "DeviceRegistry.h"
#include "IdleTrim.h"
#include "ServiceLog.h"
#include "pal/host/rpcserver.h"

namespace {

constexpr const char* kCurrentEndpoint = "KelmVandrelRpcEndpointV3";
constexpr const char* kLegacyEndpoint = "KelmVandrelRpcEndpoint";
constexpr size_t kDefaultMaxRequest = 1 << 20;
constexpr size_t kLargestMaxRequest = 1 << 30;
constexpr unsigned long kLongestDelayMs = 600000;

constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

void PrintUsage(FILE* out) {
    fprintf(out,
            "Usage: agent-service --registry FILE [options]\n"
            "\n"
            "Serves the agent interface over local RPC (ncalrpc) in the foreground until SIGTERM or SIGINT,\n"
            "then stops serving, removes its endpoint sockets and exits 0. Logs one line per event on\n"
            "standard error; \"listening on ...\" says it is ready for calls.\n"
            "\n"
            "Options:\n"
            "  -r, --registry FILE      the device registry (required), read once at start-up.\n"
            "  -e, --endpoint WHICH     current (KelmVandrelRpcEndpointV3), legacy (KelmVandrelRpcEndpoint)\n"
            "                           or both, the default.\n"
            "  -s, --syntax WHICH       transfer syntax accepted: ndr20, ndr64 or both, the default.\n"
            "      --max-request BYTES  largest request stub data accepted, 1 to 1073741824; a larger request\n"
            "                           is answered with a fault without being read. Default 1048576.\n"
            "      --socket-mode OCTAL  permissions of the endpoint sockets: who may call. A caller needs\n"
            "                           write permission. Default 0600 (the service's user only), or 0660\n"
            "                           with --socket-group.\n"
            "      --socket-group NAME  group of the endpoint sockets (a name or a number); the service's user\n"
            "                           must be a member. Its members may call when the mode allows it.\n"
            "  -f, --fault MODE         a fault for tests; repeatable, a later value replaces an earlier one:\n"
            "                             refuse-interface          binds are answered as for an unknown\n"
            "                                                       interface (clients see 1717)\n"
            "                             fault-status=CODE[,OPNUM] answer every procedure, or only OPNUM,\n"
            "                                                       with a fault of status CODE\n"
            "                             wrong-count               RpcAgentRequest answers with an array\n"
            "                                                       count of bufferSize + 1 (clients see 1783)\n"
            "                             slow=MILLISECONDS         wait before answering each call\n"
            "                             drop                      close the connection instead of answering\n"
            "                           On one call: the wait, then drop, then fault-status, then wrong-count.\n"
            "  -v, --verbose            log every call: caller, procedure, arguments and result (the\n"
            "                           contents of buffers are never logged).\n"
            "  -h, --help               print this help.\n"
            "\n"
            "Registry file: one entry per line; blank lines and lines starting with '#' are ignored.\n"
            "  device CODE STATUS  the status of a device code; both 32-bit signed, decimal or 0x hex\n"
            "                      (hex gives the bit pattern: 0xFFFFFFFF is -1). Each code once.\n"
            "  id IDENTIFIER       a known device identifier: one UTF-8 word without blanks. Each once.\n"
            "A malformed line stops the service with FILE:LINE and the reason.\n"
            "\n"
            "Procedures:\n"
            "  0 RpcGetNBDeviceStatus(deviceCode, [in,out] deviceStatus)\n"
            "      known code: deviceStatus becomes its status, result 1; unknown: deviceStatus comes back as\n"
            "      sent, result 0.\n"
            "  1 RpcDeviceIdExist(deviceId)\n"
            "      1 when the identifier is in the registry, else 0. Case-sensitive, exact UTF-16 match; the\n"
            "      empty identifier is never known.\n"
            "  2 RpcAgentRequest(requestCode, bufferSize, [in,out] buffer)\n"
            "      1 echo: buffer unchanged, result bufferSize.\n"
            "      2 transform: every byte XOR 0x5A, result bufferSize.\n"
            "      3 device count: when bufferSize >= 4, bytes 0-3 become the number of devices in the\n"
            "        registry, little-endian, the rest unchanged; result that number.\n"
            "      any other code: buffer unchanged, result -1.\n"
            "\n"
            "Environment: PAL_NCALRPC_DIR, the directory of the endpoint sockets.\n"
            "Exit status: 0 after a signal or --help, 1 when the registry or the endpoints fail, 2 for bad\n"
            "options.\n");
}

struct Options {
    std::string registry;
    bool currentEndpoint = true;
    bool legacyEndpoint = true;
    bool ndr20 = true;
    bool ndr64 = true;
    size_t maxRequest = kDefaultMaxRequest;
    bool socketModeGiven = false;
    mode_t socketMode = 0600;
    gid_t socketGroup = static_cast<gid_t>(-1);
    FaultModes faults;
    bool verbose = false;
};

// Decimal, or hexadecimal after 0x; no sign, no octal.
bool ParseNumber(const std::string& text, unsigned long long max, unsigned long long* value) {
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() ||
        digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos) {
        return false;
    }
    errno = 0;
    unsigned long long parsed = strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (errno != 0 || parsed > max) return false;
    *value = parsed;
    return true;
}

bool ParseSocketMode(const std::string& text, mode_t* mode) {
    if (text.empty() || text.size() > 4 || text.find_first_not_of("01234567") != std::string::npos) return false;
    unsigned long parsed = strtoul(text.c_str(), nullptr, 8);
    if (parsed > 0777) return false;
    *mode = static_cast<mode_t>(parsed);
    return true;
}

bool ParseGroup(const std::string& text, gid_t* group) {
    unsigned long long number;
    if (text.find_first_not_of("0123456789") == std::string::npos && ParseNumber(text, 0xFFFFFFFEull, &number)) {
        *group = static_cast<gid_t>(number);
        return true;
    }
    std::vector<char> buffer(16384);
    struct group entry;
    struct group* found = nullptr;
    if (getgrnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return false;
    }
    *group = found->gr_gid;
    return true;
}

// One --fault value; the message for a bad one in *error.
bool ParseFault(const std::string& mode, FaultModes* faults, std::string* error) {
    std::string name = mode.substr(0, mode.find('='));
    bool hasValue = mode.find('=') != std::string::npos;
    std::string value = hasValue ? mode.substr(mode.find('=') + 1) : std::string();
    if (name == "refuse-interface" && !hasValue) {
        faults->refuseInterface = true;
    } else if (name == "wrong-count" && !hasValue) {
        faults->wrongArrayCount = true;
    } else if (name == "drop" && !hasValue) {
        faults->dropConnection = true;
    } else if (name == "slow" && hasValue) {
        unsigned long long delay;
        if (!ParseNumber(value, kLongestDelayMs, &delay) || delay == 0) {
            *error = "slow needs a delay of 1 to " + std::to_string(kLongestDelayMs) + " milliseconds";
            return false;
        }
        faults->slowMs = static_cast<uint32_t>(delay);
    } else if (name == "fault-status" && hasValue) {
        std::string codeText = value.substr(0, value.find(','));
        bool hasOpnum = value.find(',') != std::string::npos;
        unsigned long long code, opnum = 0;
        if (!ParseNumber(codeText, 0xFFFFFFFFull, &code) || code == 0) {
            *error = "fault-status needs a non-zero 32-bit status";
            return false;
        }
        if (hasOpnum && !ParseNumber(value.substr(value.find(',') + 1), AGENT_RPC_PROCEDURE_COUNT - 1, &opnum)) {
            *error = "fault-status takes an opnum of 0, 1 or 2 after the status";
            return false;
        }
        for (unsigned i = 0; i < AGENT_RPC_PROCEDURE_COUNT; ++i) {
            if (!hasOpnum || i == opnum) faults->faultStatus[i] = static_cast<uint32_t>(code);
        }
    } else {
        *error = "unknown fault mode '" + mode + "'";
        return false;
    }
    return true;
}

// 0 to go on, otherwise the exit status (0 after --help).
int ParseOptions(int argc, char** argv, Options* options, bool* helpShown) {
    for (int i = 1; i < argc; ++i) {
        const CommandLineOption split = SplitOption(argv[i]);
        const std::string& option = split.name;
        bool valueMissing = false;
        auto value = [&]() -> std::string {
            const char* text = OptionValue(split, argc, argv, &i);
            valueMissing = text == nullptr;
            return valueMissing ? std::string() : std::string(text);
        };
        auto bad = [&](const std::string& message) {
            fprintf(stderr, "agent-service: %s %s\n", option.c_str(), message.c_str());
            return kExitUsage;
        };
        if (option == "-h" || option == "--help") {
            PrintUsage(stdout);
            *helpShown = true;
            return 0;
        } else if (option == "-v" || option == "--verbose") {
            options->verbose = true;
        } else if (option == "-r" || option == "--registry") {
            options->registry = value();
            if (valueMissing || options->registry.empty()) return bad("needs a file");
        } else if (option == "-e" || option == "--endpoint") {
            std::string which = value();
            if (which != "current" && which != "legacy" && which != "both") {
                return bad("needs current, legacy or both");
            }
            options->currentEndpoint = which != "legacy";
            options->legacyEndpoint = which != "current";
        } else if (option == "-s" || option == "--syntax") {
            std::string which = value();
            if (which != "ndr20" && which != "ndr64" && which != "both") return bad("needs ndr20, ndr64 or both");
            options->ndr20 = which != "ndr64";
            options->ndr64 = which != "ndr20";
        } else if (option == "--max-request") {
            unsigned long long bytes;
            if (!ParseNumber(value(), kLargestMaxRequest, &bytes) || bytes == 0) {
                return bad("needs a size of 1 to " + std::to_string(kLargestMaxRequest) + " bytes");
            }
            options->maxRequest = static_cast<size_t>(bytes);
        } else if (option == "--socket-mode") {
            if (!ParseSocketMode(value(), &options->socketMode)) return bad("needs an octal mode of 0 to 0777");
            options->socketModeGiven = true;
        } else if (option == "--socket-group") {
            std::string name = value();
            if (valueMissing || !ParseGroup(name, &options->socketGroup)) {
                return bad("needs a known group, not '" + name + "'");
            }
        } else if (option == "-f" || option == "--fault") {
            std::string mode = value();
            std::string error;
            if (valueMissing) return bad("needs a mode");
            if (!ParseFault(mode, &options->faults, &error)) return bad(error);
        } else {
            fprintf(stderr, "agent-service: unknown option '%s' (see --help)\n", argv[i]);
            return kExitUsage;
        }
    }
    if (options->registry.empty()) {
        fprintf(stderr, "agent-service: no --registry given (see --help)\n");
        return kExitUsage;
    }
    if (!options->socketModeGiven && options->socketGroup != static_cast<gid_t>(-1)) options->socketMode = 0660;
    return 0;
}

std::string FaultSummary(const FaultModes& faults) {
    std::string summary;
    auto add = [&](const std::string& item) { summary += (summary.empty() ? "" : ", ") + item; };
    if (faults.refuseInterface) add("refuse-interface");
    for (unsigned i = 0; i < AGENT_RPC_PROCEDURE_COUNT; ++i) {
        if (faults.faultStatus[i] != 0) {
            add("fault-status=" + std::to_string(faults.faultStatus[i]) + "," + std::to_string(i));
        }
    }
    if (faults.wrongArrayCount) add("wrong-count");
    if (faults.slowMs > 0) add("slow=" + std::to_string(faults.slowMs));
    if (faults.dropConnection) add("drop");
    return summary.empty() ? "none" : summary;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    bool helpShown = false;
    int status = ParseOptions(argc, argv, &options, &helpShown);
    if (status != 0 || helpShown) return status;

    DeviceRegistry registry;
    std::string error;
    if (!DeviceRegistry::Load(options.registry, &registry, &error)) {
        LogEvent("registry: %s", error.c_str());
        return kExitFailure;
    }

    // Every thread the server starts inherits this mask, so the signals reach only the wait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A caller that hangs up must not end the service.
    signal(SIGPIPE, SIG_IGN);
    // Each call's buffers are freed when it is answered, and by default the allocator hands the freed top of a
    // thread's heap back to the system once it passes 128 KiB: every large call then faults its pages in afresh,
    // and unmapping them interrupts the other cores. The service keeps up to 8 MiB per heap instead, in at most
    // 4 heaps (the allocator's default is 8 per core); what lies free inside them goes back once a burst of
    // calls is over (IdleTrim). Fixing the trim threshold also fixes the mapping
    // threshold, so that one goes to the allocator's largest, 32 MiB, or every request over 128 KiB would be
    // mapped and unmapped on each call.
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_ARENA_MAX, static_cast<int>(std::min(4L, std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)))));
    IdleTrim idleTrim;

    std::string group;
    if (options.socketGroup != static_cast<gid_t>(-1)) group = " group " + std::to_string(options.socketGroup);
    LogEvent(
        "starting: registry %s (%zu devices, %zu identifiers), max request %zu bytes, socket mode %04o%s, "
        "faults: %s",
        options.registry.c_str(), registry.DeviceCount(), registry.IdentifierCount(), options.maxRequest,
        static_cast<unsigned>(options.socketMode), group.c_str(), FaultSummary(options.faults).c_str());
    if ((options.socketMode & 0002) != 0) {
        LogEvent("warning: socket mode %04o lets every local user call", static_cast<unsigned>(options.socketMode));
    }

    pal::RpcServerOptions serverOptions;
    if (options.currentEndpoint) serverOptions.endpoints.push_back(kCurrentEndpoint);
    if (options.legacyEndpoint) serverOptions.endpoints.push_back(kLegacyEndpoint);
    serverOptions.procedureCount = AGENT_RPC_PROCEDURE_COUNT;
    serverOptions.acceptNdr20 = options.ndr20;
    serverOptions.acceptNdr64 = options.ndr64;
    serverOptions.knowInterface = !options.faults.refuseInterface;
    serverOptions.maxRequestSize = options.maxRequest;
    serverOptions.socketMode = options.socketMode;
    serverOptions.socketGroup = options.socketGroup;

    AgentProcedures procedures(registry, options.faults, options.verbose);
    std::unique_ptr<pal::RpcServer> server = pal::RpcServer::Start(
        &AgentRpcInterface_ProxyInfo, serverOptions,
        [&procedures, &idleTrim](uint16_t opnum, const std::vector<pal::RpcValue>& inValues,
                                 const pal::RpcCaller& caller) {
            pal::RpcProcedureReply reply = procedures.Answer(opnum, inValues, caller);
            idleTrim.CallEnded();
            return reply;
        },
        &error);
    if (!server) {
        LogEvent("cannot listen: %s", error.c_str());
        return kExitFailure;
    }
    std::string endpoints;
    for (const std::string& endpoint : serverOptions.endpoints) endpoints += (endpoints.empty() ? "" : ", ") + endpoint;
    LogEvent("listening on %s (%s%s%s), pid %d", endpoints.c_str(), options.ndr20 ? "ndr20" : "",
             options.ndr20 && options.ndr64 ? ", " : "", options.ndr64 ? "ndr64" : "", static_cast<int>(getpid()));

    int received = 0;
    while (sigwait(&stopSignals, &received) != 0) {
    }
    LogEvent("stopping on %s", received == SIGTERM ? "SIGTERM" : "SIGINT");
    procedures.Cancel();
    server->Stop();
    server.reset();
    LogEvent("stopped");
    return 0;
}
