// agent-service.exe: the background service of the agent interface over the Windows RPC runtime, in the
// foreground until Ctrl-C or Ctrl-Break.
#include <windows.h>
#include <rpc.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "AgentProcedures.h"
#include "AgentRpcInterface.h"
#include "DeviceRegistry.h"
#include "ServerProcedures.h"
#include "ServiceLog.h"
#include "ServiceOptions.h"

namespace {

const wchar_t kProtocolSequence[] = L"ncalrpc";
const wchar_t kCurrentEndpoint[] = L"KelmVandrelRpcEndpointV3";
const wchar_t kLegacyEndpoint[] = L"KelmVandrelRpcEndpoint";
constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

void PrintUsage(FILE* out) {
    fprintf(out,
            "Usage: agent-service.exe --registry FILE [options]\n"
            "\n"
            "Serves the agent interface over local RPC (ncalrpc) in the foreground until Ctrl-C or\n"
            "Ctrl-Break, then stops listening, lets the calls in progress finish and exits 0. Logs one line\n"
            "per event on standard error; \"listening on ...\" says it is ready for calls. Callers must be\n"
            "local and authenticate (WINNT at packet privacy, as the agent module does).\n"
            "\n"
            "Options:\n"
            "  -r, --registry FILE      the device registry (required), read once at start-up.\n"
            "  -e, --endpoint WHICH     current (KelmVandrelRpcEndpointV3), legacy (KelmVandrelRpcEndpoint)\n"
            "                           or both, the default.\n"
            "      --max-request BYTES  largest request accepted, 1 to 1073741824. Default 1048576.\n"
            "  -f, --fault MODE         a fault for tests; repeatable, a later value replaces an earlier one:\n"
            "                             refuse-interface          the interface is not registered (clients\n"
            "                                                       see 1717)\n"
            "                             fault-status=CODE[,OPNUM] answer every procedure, or only OPNUM,\n"
            "                                                       with a fault of status CODE\n"
            "                             slow=MILLISECONDS         wait before answering each call\n"
            "  -v, --verbose            log every call: caller's process, procedure, arguments and result\n"
            "                           (the contents of buffers are never logged).\n"
            "  -h, --help               print this help.\n"
            "\n"
            "The registry file and the procedures are those of the linux service (see its --help).\n"
            "Exit status: 0 after Ctrl-C, Ctrl-Break or --help, 1 when the registry or the RPC runtime\n"
            "fails, 2 for bad options.\n");
}

struct Options {
    std::string registry;
    bool currentEndpoint = true;
    bool legacyEndpoint = true;
    size_t maxRequest = kDefaultMaxRequest;
    FaultModes faults;
    bool verbose = false;
};

// The fault modes this runtime's server can play: it cannot send a wrong array count or drop a connection.
bool ParseServedFault(const std::string& mode, FaultModes* faults) {
    std::string error;
    FaultModes parsed = *faults;
    if (!ParseFault(mode, &parsed, &error) || parsed.wrongArrayCount || parsed.dropConnection) return false;
    *faults = parsed;
    return true;
}

// 0 to go on, otherwise the exit status (0 after --help).
int ParseOptions(int argc, char** argv, Options* options, bool* helpShown) {
    for (int i = 1; i < argc; ++i) {
        // "--name=value", or the value in the next argument.
        std::string argument = argv[i];
        size_t equals = argument.rfind("--", 0) == 0 ? argument.find('=') : std::string::npos;
        const std::string option = argument.substr(0, equals);
        std::string inlineValue = equals == std::string::npos ? std::string() : argument.substr(equals + 1);
        const char* value = nullptr;
        auto needsValue = [&]() {
            if (equals != std::string::npos) value = inlineValue.c_str();
            else if (i + 1 < argc) value = argv[++i];
            return value != nullptr && *value != '\0';
        };
        auto bad = [&](const char* message) {
            fprintf(stderr, "agent-service: %s %s\n", option.c_str(), message);
            return kExitUsage;
        };
        if (option == "-h" || option == "--help") {
            PrintUsage(stdout);
            *helpShown = true;
            return 0;
        } else if (option == "-v" || option == "--verbose") {
            options->verbose = true;
        } else if (option == "-r" || option == "--registry") {
            if (!needsValue()) return bad("needs a file");
            options->registry = value;
        } else if (option == "-e" || option == "--endpoint") {
            std::string which = needsValue() ? value : "";
            if (which != "current" && which != "legacy" && which != "both") {
                return bad("needs current, legacy or both");
            }
            options->currentEndpoint = which != "legacy";
            options->legacyEndpoint = which != "current";
        } else if (option == "--max-request") {
            if (!needsValue() || !ParseMaxRequest(value, &options->maxRequest)) {
                return bad("needs a size of 1 to 1073741824 bytes");
            }
        } else if (option == "-f" || option == "--fault") {
            if (!needsValue() || !ParseServedFault(value, &options->faults)) {
                return bad("needs refuse-interface, fault-status=CODE[,OPNUM] or slow=MILLISECONDS");
            }
        } else {
            fprintf(stderr, "agent-service: unknown option '%s' (see --help)\n", argv[i]);
            return kExitUsage;
        }
    }
    if (options->registry.empty()) {
        fprintf(stderr, "agent-service: no --registry given (see --help)\n");
        return kExitUsage;
    }
    return 0;
}

AgentProcedures* StoppingProcedures = nullptr;

// Runs on a thread of its own when the console delivers the event.
BOOL WINAPI StopOnConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    LogEvent("stopping on %s", event == CTRL_C_EVENT ? "Ctrl-C" : event == CTRL_BREAK_EVENT ? "Ctrl-Break" : "close");
    StoppingProcedures->Cancel();
    RpcMgmtStopServerListening(nullptr);
    return TRUE;
}

// The interface's security callback, run before a call is unmarshalled: only callers that authenticated with
// WINNT at packet privacy, as the agent module does, may call.
RPC_STATUS RPC_ENTRY AllowAuthenticatedCallers(RPC_IF_HANDLE, void* binding) {
    unsigned long level = 0;
    unsigned long service = 0;
    RPC_STATUS status = RpcBindingInqAuthClientW(static_cast<RPC_BINDING_HANDLE>(binding), nullptr, nullptr, &level,
                                                 &service, nullptr);
    if (status != RPC_S_OK || service != RPC_C_AUTHN_WINNT || level < RPC_C_AUTHN_LEVEL_PKT_PRIVACY) {
        return RPC_S_ACCESS_DENIED;
    }
    return RPC_S_OK;
}

RPC_WSTR RpcText(const wchar_t* text) { return reinterpret_cast<RPC_WSTR>(const_cast<wchar_t*>(text)); }

std::string Narrow(const wchar_t* text) {
    std::string narrow;
    for (; *text != L'\0'; ++text) narrow += static_cast<char>(*text);
    return narrow;
}

bool Failed(const char* step, RPC_STATUS status) {
    if (status == RPC_S_OK) return false;
    LogEvent("%s failed: %lu", step, static_cast<unsigned long>(status));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The C runtime buffers standard error when it is not a console; each log line must leave at once.
    setvbuf(stderr, nullptr, _IONBF, 0);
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
    LogEvent("starting: registry %s (%zu devices, %zu identifiers), max request %zu bytes, faults: %s",
             options.registry.c_str(), registry.DeviceCount(), registry.IdentifierCount(), options.maxRequest,
             FaultSummary(options.faults).c_str());

    AgentProcedures procedures(registry, options.faults, options.verbose);
    ServeThrough(&procedures);

    std::vector<const wchar_t*> endpoints;
    if (options.currentEndpoint) endpoints.push_back(kCurrentEndpoint);
    if (options.legacyEndpoint) endpoints.push_back(kLegacyEndpoint);
    for (const wchar_t* endpoint : endpoints) {
        if (Failed("RpcServerUseProtseqEpW",
                   RpcServerUseProtseqEpW(RpcText(kProtocolSequence), RPC_C_PROTSEQ_MAX_REQS_DEFAULT,
                                          RpcText(endpoint), nullptr))) {
            return kExitFailure;
        }
    }
    // NTLM takes the server's identity from the account the service runs as.
    if (Failed("RpcServerRegisterAuthInfoW", RpcServerRegisterAuthInfoW(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr))) {
        return kExitFailure;
    }
    // Local, authenticated callers only; anyone else is refused before a procedure runs.
    RPC_IF_HANDLE interfaceHandle = const_cast<RPC_SERVER_INTERFACE*>(&AgentRpcInterface_ServerInterface);
    const unsigned int interfaceFlags = RPC_IF_ALLOW_LOCAL_ONLY | RPC_IF_ALLOW_SECURE_ONLY;
    if (!options.faults.refuseInterface &&
        Failed("RpcServerRegisterIf2",
               RpcServerRegisterIf2(interfaceHandle, nullptr, nullptr, interfaceFlags, RPC_C_LISTEN_MAX_CALLS_DEFAULT,
                                    static_cast<unsigned int>(options.maxRequest), AllowAuthenticatedCallers))) {
        return kExitFailure;
    }

    StoppingProcedures = &procedures;
    SetConsoleCtrlHandler(StopOnConsoleEvent, TRUE);
    std::string names;
    for (const wchar_t* endpoint : endpoints) names += (names.empty() ? "" : ", ") + Narrow(endpoint);
    LogEvent("listening on %s, pid %lu", names.c_str(), static_cast<unsigned long>(GetCurrentProcessId()));

    // Returns when the console handler stops listening.
    status = RpcServerListen(1, RPC_C_LISTEN_MAX_CALLS_DEFAULT, FALSE) == RPC_S_OK ? 0 : kExitFailure;
    if (!options.faults.refuseInterface) RpcServerUnregisterIf(interfaceHandle, nullptr, TRUE);
    LogEvent("stopped");
    return status;
}
