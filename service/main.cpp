// agent-service: the background service of the agent interface, over the device registry, until SIGTERM or SIGINT.
#include <grp.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-daemon.h>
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
#include "ServiceOptions.h"
#include "pal/host/rpcserver.h"

namespace {

constexpr const char* kCurrentEndpoint = "KelmVandrelRpcEndpointV3";
constexpr const char* kLegacyEndpoint = "KelmVandrelRpcEndpoint";

const char kDescription[] =
    "Serves the agent interface over local RPC (ncalrpc) in the foreground until\n"
    "SIGTERM or SIGINT, then stops serving, removes its endpoint sockets and exits 0.\n"
    "SIGHUP reads the registry again; a registry that does not load is logged and\n"
    "the one in use stays. Logs one line per event on standard error, with a\n"
    "timestamp, or under the journal with its priority; \"listening on ...\" says it\n"
    "is ready for calls, and a service manager that asks (NOTIFY_SOCKET) is told so.";

const char kFooter[] =
    "Fault modes (--fault, repeatable, a later value replaces an earlier one), for\n"
    "tests:\n"
    "  refuse-interface          binds are answered as for an unknown interface\n"
    "                            (clients see 1717)\n"
    "  fault-status=CODE[,OPNUM] answer every procedure, or only OPNUM, with a fault\n"
    "                            of status CODE\n"
    "  wrong-count               RpcAgentRequest answers with an array count of\n"
    "                            bufferSize + 1 (clients see 1783)\n"
    "  slow=MILLISECONDS         wait before answering each call\n"
    "  drop                      close the connection instead of answering\n"
    "On one call: the wait, then drop, then fault-status, then wrong-count.\n"
    "\n"
    "Who may call: a caller needs write permission on the endpoint sockets. Their\n"
    "mode is 0600 (the service's user only) by default, or 0660 with --socket-group,\n"
    "whose members may then call; the service's user must belong to that group.\n"
    "\n"
    "Registry file: one entry per line; blank lines and lines starting with '#' are\n"
    "ignored.\n"
    "  device CODE STATUS  the status of a device code; both 32-bit signed, decimal\n"
    "                      or 0x hex (hex gives the bit pattern: 0xFFFFFFFF is -1).\n"
    "                      Each code once.\n"
    "  id IDENTIFIER       a known device identifier: one UTF-8 word without blanks.\n"
    "                      Each once.\n"
    "A malformed line stops the service with FILE:LINE and the reason.\n"
    "\n"
    "Procedures:\n"
    "  0 RpcGetNBDeviceStatus(deviceCode, [in,out] deviceStatus)\n"
    "      known code: deviceStatus becomes its status, result 1; unknown:\n"
    "      deviceStatus comes back as sent, result 0.\n"
    "  1 RpcDeviceIdExist(deviceId)\n"
    "      1 when the identifier is in the registry, else 0. Case-sensitive, exact\n"
    "      UTF-16 match; the empty identifier is never known.\n"
    "  2 RpcAgentRequest(requestCode, bufferSize, [in,out] buffer)\n"
    "      1 echo: buffer unchanged, result bufferSize.\n"
    "      2 transform: every byte XOR 0x5A, result bufferSize.\n"
    "      3 device count: when bufferSize >= 4, bytes 0-3 become the number of\n"
    "        devices in the registry, little-endian, the rest unchanged; result\n"
    "        that number.\n"
    "      any other code: buffer unchanged, result -1.\n"
    "\n"
    "Environment: PAL_NCALRPC_DIR, the directory of the endpoint sockets.\n"
    "Exit status: 0 after a stop signal, --help or --version, 1 when the registry or\n"
    "the endpoints fail, 2 bad usage.";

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

// A CLI11 check from one of the value parsers: the message names what the option needs.
template <typename Value>
CLI::Validator Check(bool (*parses)(const std::string&, Value*), const std::string& needs) {
    return CLI::Validator(
        [parses, needs](const std::string& text) {
            Value ignored;
            return parses(text, &ignored) ? std::string() : needs;
        },
        "");
}

// True to go on; otherwise the program ends with `*status`.
bool ParseOptions(int argc, char** argv, Options* options, int* status) {
    CLI::App app(kDescription, "agent-service");
    SetUpCommandLine(app, "");
    app.footer(kFooter);
    std::string endpoint = "both";
    std::string syntax = "both";
    std::string maxRequest;
    std::string socketMode;
    std::string socketGroup;
    std::vector<std::string> faults;
    app.add_option("-r,--registry", options->registry, "the device registry, read at start-up and again\non SIGHUP")
        ->type_name("FILE")
        ->required();
    app.add_option("-e,--endpoint", endpoint, "current (KelmVandrelRpcEndpointV3), legacy or\nboth (default)")
        ->type_name("WHICH")
        ->check(CLI::IsMember({"current", "legacy", "both"}).description(""));
    app.add_option("-s,--syntax", syntax, "transfer syntax accepted: ndr20, ndr64 or both\n(default)")
        ->type_name("WHICH")
        ->check(CLI::IsMember({"ndr20", "ndr64", "both"}).description(""));
    app.add_option("--max-request", maxRequest, "largest request stub data accepted; default\n1048576")
        ->type_name("BYTES")
        ->check(Check(ParseMaxRequest, "needs a size of 1 to " + std::to_string(kLargestMaxRequest) + " bytes"));
    app.add_option("--socket-mode", socketMode, "permissions of the endpoint sockets; default 0600")
        ->type_name("OCTAL")
        ->check(Check(ParseSocketMode, "needs an octal mode of 0 to 0777"));
    app.add_option("--socket-group", socketGroup, "group of the endpoint sockets, whose members may\ncall")
        ->type_name("NAME")
        ->check(Check(ParseGroup, "needs a known group"));
    app.add_option("-f,--fault", faults, "a fault mode for tests (below); repeatable")
        ->type_name("MODE")
        ->allow_extra_args(false)
        ->check(CLI::Validator(
            [](const std::string& mode) {
                FaultModes ignored;
                std::string error;
                return ParseFault(mode, &ignored, &error) ? std::string() : error;
            },
            ""));
    app.add_flag("-v,--verbose", options->verbose,
                 "log every call: caller, procedure, arguments,\nresult (never buffer contents)");
    if (!ParseCommandLine(app, argc, argv, status)) return false;

    options->currentEndpoint = endpoint != "legacy";
    options->legacyEndpoint = endpoint != "current";
    options->ndr20 = syntax != "ndr64";
    options->ndr64 = syntax != "ndr20";
    if (!maxRequest.empty()) ParseMaxRequest(maxRequest, &options->maxRequest);
    options->socketModeGiven = !socketMode.empty() && ParseSocketMode(socketMode, &options->socketMode);
    if (!socketGroup.empty()) ParseGroup(socketGroup, &options->socketGroup);
    std::string error;
    for (const std::string& mode : faults) ParseFault(mode, &options->faults, &error);
    if (!options->socketModeGiven && options->socketGroup != static_cast<gid_t>(-1)) options->socketMode = 0660;
    return true;
}

// The registry and the procedures over it, replaced whole when SIGHUP brings a new registry: calls already
// running keep the one they started with.
struct ServingState {
    ServingState(const FaultModes& faults, bool verbose) : procedures(registry, faults, verbose) {}
    DeviceRegistry registry;
    AgentProcedures procedures;
};

// Tells the service manager how the service is doing; without one (no NOTIFY_SOCKET) it does nothing.
void Notify(const std::string& state) { sd_notify(0, state.c_str()); }

std::string RegistrySummary(const DeviceRegistry& registry) {
    return std::to_string(registry.DeviceCount()) + " devices, " + std::to_string(registry.IdentifierCount()) +
           " identifiers";
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    int status = kExitDone;
    if (!ParseOptions(argc, argv, &options, &status)) return status;

    auto serving = std::make_shared<ServingState>(options.faults, options.verbose);
    std::string error;
    if (!DeviceRegistry::Load(options.registry, &serving->registry, &error)) {
        LogError("registry: %s", error.c_str());
        return kExitFailed;
    }

    // Every thread the server starts inherits this mask, so the signals reach only the wait below.
    sigset_t handledSignals;
    sigemptyset(&handledSignals);
    sigaddset(&handledSignals, SIGTERM);
    sigaddset(&handledSignals, SIGINT);
    sigaddset(&handledSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &handledSignals, nullptr);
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
    LogEvent("starting: registry %s (%s), max request %zu bytes, socket mode %04o%s, faults: %s",
             options.registry.c_str(), RegistrySummary(serving->registry).c_str(), options.maxRequest,
             static_cast<unsigned>(options.socketMode), group.c_str(), FaultSummary(options.faults).c_str());
    if ((options.socketMode & 0002) != 0) {
        LogWarning("warning: socket mode %04o lets every local user call", static_cast<unsigned>(options.socketMode));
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

    std::unique_ptr<pal::RpcServer> server = pal::RpcServer::Start(
        &AgentRpcInterface_ProxyInfo, serverOptions,
        [&serving, &idleTrim](uint16_t opnum, std::vector<pal::RpcValue>& inValues, const pal::RpcCaller& caller) {
            std::shared_ptr<ServingState> current = std::atomic_load(&serving);
            pal::RpcProcedureReply reply = current->procedures.Answer(opnum, inValues, caller);
            idleTrim.CallEnded();
            return reply;
        },
        &error);
    if (!server) {
        LogError("cannot listen: %s", error.c_str());
        return kExitFailed;
    }
    std::string endpoints;
    for (const std::string& endpoint : serverOptions.endpoints) endpoints += (endpoints.empty() ? "" : ", ") + endpoint;
    LogEvent("listening on %s (%s%s%s) in %s, pid %d", endpoints.c_str(), options.ndr20 ? "ndr20" : "",
             options.ndr20 && options.ndr64 ? ", " : "", options.ndr64 ? "ndr64" : "",
             server->SocketFolder().c_str(), static_cast<int>(getpid()));
    Notify("READY=1\nSTATUS=listening on " + endpoints);

    int received = 0;
    for (;;) {
        if (sigwait(&handledSignals, &received) != 0) continue;
        if (received != SIGHUP) break;
        Notify("RELOADING=1\nSTATUS=reloading the registry");
        auto reloaded = std::make_shared<ServingState>(options.faults, options.verbose);
        if (DeviceRegistry::Load(options.registry, &reloaded->registry, &error)) {
            std::atomic_store(&serving, reloaded);
            LogEvent("reloaded: registry %s (%s)", options.registry.c_str(),
                     RegistrySummary(reloaded->registry).c_str());
        } else {
            LogWarning("reload refused, the registry in use stays: %s", error.c_str());
        }
        Notify("READY=1\nSTATUS=listening on " + endpoints);
    }
    Notify("STOPPING=1");
    LogEvent("stopping on %s", received == SIGTERM ? "SIGTERM" : "SIGINT");
    std::atomic_load(&serving)->procedures.Cancel();
    server->Stop();
    server.reset();
    LogEvent("stopped");
    return 0;
}
