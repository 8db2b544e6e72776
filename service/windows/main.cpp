// agent-service.exe: the background service of the agent interface over the Windows RPC runtime, as a service
// of the service control manager, or by hand in the foreground until Ctrl-C or Ctrl-Break.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "AgentProcedures.h"
#include "ServiceControl.h"
#include "ServiceLog.h"
#include "ServiceOptions.h"
#include "ServiceRun.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

void PrintUsage(FILE* out) {
    fprintf(out,
            "Usage: agent-service.exe --registry FILE [options]\n"
            "       agent-service.exe --service --registry FILE [options]\n"
            "       agent-service.exe --install --registry FILE [options]\n"
            "       agent-service.exe --uninstall\n"
            "\n"
            "Serves the agent interface over local RPC (ncalrpc). With --service, as the\n"
            "service control manager starts it (--install sets that up), it runs as the\n"
            "service AgentService, reports its start, and stops on the manager's stop or\n"
            "shutdown with exit code 0, or with ERROR_SERVICE_SPECIFIC_ERROR and the exit\n"
            "status below. Without it, it runs in the foreground until Ctrl-C or Ctrl-Break,\n"
            "then stops listening, lets the calls in progress finish and exits 0. Logs one\n"
            "line per event on standard error; \"listening on ...\" says it is ready for\n"
            "calls. Callers must be local and authenticate (WINNT at packet privacy, as the\n"
            "agent module does).\n"
            "\n"
            "Options:\n"
            "  -r, --registry FILE      the device registry (required), read once at\n"
            "                           start-up.\n"
            "  -e, --endpoint WHICH     current (KelmVandrelRpcEndpointV3), legacy\n"
            "                           (KelmVandrelRpcEndpoint) or both, the default.\n"
            "      --max-request BYTES  largest request accepted, 1 to 1073741824. Default\n"
            "                           1048576.\n"
            "  -f, --fault MODE         a fault for tests; repeatable, a later value\n"
            "                           replaces an earlier one:\n"
            "                             refuse-interface  the interface is not\n"
            "                                               registered (clients see 1717)\n"
            "                             fault-status=CODE[,OPNUM]\n"
            "                                               answer every procedure, or only\n"
            "                                               OPNUM, with a fault of status\n"
            "                                               CODE\n"
            "                             slow=MILLISECONDS wait before answering each call\n"
            "  -v, --verbose            log every call: caller's process, procedure,\n"
            "                           arguments and result (the contents of buffers are\n"
            "                           never logged).\n"
            "      --service            run as the service that the service control manager\n"
            "                           started.\n"
            "      --install            install the service to start at boot as\n"
            "                           LocalSystem, with the registry's full path and the\n"
            "                           other options given; no --fault.\n"
            "      --uninstall          stop the service if it runs and remove it.\n"
            "  -h, --help               print this help.\n"
            "      --version            print the version.\n"
            "\n"
            "The registry file and the procedures are those of the linux service (see its\n"
            "--help).\n"
            "Exit status: 0 after a stop, --help or --version, 1 when the registry, the RPC\n"
            "runtime or the service manager fails, 2 for bad options.\n");
}

enum class Action { RunInConsole, RunAsService, Install, Uninstall };

struct Options {
    Action action = Action::RunInConsole;
    ServiceSettings settings;
};

// The fault modes this runtime's server can play: it cannot send a wrong array count or drop a connection.
bool ParseServedFault(const std::string& mode, FaultModes* faults) {
    std::string error;
    FaultModes parsed = *faults;
    if (!ParseFault(mode, &parsed, &error) || parsed.wrongArrayCount || parsed.dropConnection) return false;
    *faults = parsed;
    return true;
}

// 0 to go on, otherwise the exit status (0 after --help or --version).
int ParseOptions(int argc, char** argv, Options* options, bool* done) {
    ServiceSettings& settings = options->settings;
    settings.maxRequest = kDefaultMaxRequest;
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
            *done = true;
            return 0;
        } else if (option == "--version") {
            printf("agent-service %s\n", AGENT_VERSION);
            *done = true;
            return 0;
        } else if (option == "--service") {
            options->action = Action::RunAsService;
        } else if (option == "--install") {
            options->action = Action::Install;
        } else if (option == "--uninstall") {
            options->action = Action::Uninstall;
        } else if (option == "-v" || option == "--verbose") {
            settings.verbose = true;
        } else if (option == "-r" || option == "--registry") {
            if (!needsValue()) return bad("needs a file");
            settings.registry = value;
        } else if (option == "-e" || option == "--endpoint") {
            std::string which = needsValue() ? value : "";
            if (which != "current" && which != "legacy" && which != "both") {
                return bad("needs current, legacy or both");
            }
            settings.currentEndpoint = which != "legacy";
            settings.legacyEndpoint = which != "current";
        } else if (option == "--max-request") {
            if (!needsValue() || !ParseMaxRequest(value, &settings.maxRequest)) {
                return bad("needs a size of 1 to 1073741824 bytes");
            }
        } else if (option == "-f" || option == "--fault") {
            if (!needsValue() || !ParseServedFault(value, &settings.faults)) {
                return bad("needs refuse-interface, fault-status=CODE[,OPNUM] or slow=MILLISECONDS");
            }
        } else {
            fprintf(stderr, "agent-service: unknown option '%s' (see --help)\n", argv[i]);
            return kExitUsage;
        }
    }
    if (options->action == Action::Uninstall) return 0;
    if (settings.registry.empty()) {
        fprintf(stderr, "agent-service: no --registry given (see --help)\n");
        return kExitUsage;
    }
    if (options->action == Action::Install && FaultSummary(settings.faults) != "none") {
        fprintf(stderr, "agent-service: --fault is for runs by hand, not for the installed service\n");
        return kExitUsage;
    }
    return 0;
}

// The installed service's arguments: the registry by its full path, since a service starts in the system
// folder, and the options that differ from their defaults.
bool InstalledArguments(const ServiceSettings& settings, std::wstring* arguments) {
    wchar_t registry[MAX_PATH];
    int length = MultiByteToWideChar(CP_ACP, 0, settings.registry.c_str(), -1, registry, MAX_PATH);
    wchar_t fullPath[MAX_PATH];
    DWORD fullLength = length > 0 ? GetFullPathNameW(registry, MAX_PATH, fullPath, nullptr) : 0;
    if (fullLength == 0 || fullLength >= MAX_PATH) return false;
    *arguments = L" --service --registry \"" + std::wstring(fullPath, fullLength) + L"\"";
    if (!settings.currentEndpoint) *arguments += L" --endpoint legacy";
    if (!settings.legacyEndpoint) *arguments += L" --endpoint current";
    if (settings.maxRequest != kDefaultMaxRequest) *arguments += L" --max-request " + std::to_wstring(settings.maxRequest);
    if (settings.verbose) *arguments += L" --verbose";
    return true;
}

ServiceRun* ConsoleRun = nullptr;

// Runs on a thread of its own when the console delivers the event.
BOOL WINAPI StopOnConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    LogEvent("stopping on %s", event == CTRL_C_EVENT ? "Ctrl-C" : event == CTRL_BREAK_EVENT ? "Ctrl-Break" : "close");
    ConsoleRun->Stop();
    return TRUE;
}

int RunInConsole(ServiceRun* run) {
    int status = run->Start();
    if (status != 0) return status;
    ConsoleRun = run;
    SetConsoleCtrlHandler(StopOnConsoleEvent, TRUE);
    run->AnnounceReady();
    return run->WaitUntilStopped();
}

}  // namespace

int main(int argc, char** argv) {
    // The C runtime buffers standard error when it is not a console; each log line must leave at once.
    setvbuf(stderr, nullptr, _IONBF, 0);
    Options options;
    bool done = false;
    int status = ParseOptions(argc, argv, &options, &done);
    if (status != 0 || done) return status;

    if (options.action == Action::Uninstall) return UninstallService();
    if (options.action == Action::Install) {
        std::wstring arguments;
        if (!InstalledArguments(options.settings, &arguments)) {
            fprintf(stderr, "agent-service: cannot make the registry's path '%s' absolute\n",
                    options.settings.registry.c_str());
            return kExitUsage;
        }
        return InstallService(arguments);
    }

    ServiceRun run(options.settings);
    if (options.action == Action::RunInConsole) return RunInConsole(&run);
    // The service manager's dispatcher runs ServiceMain. Asking it is left to --service: outside the service
    // manager, Windows refuses at once, but Wine only after ten seconds.
    DWORD error = 0;
    if (RunUnderServiceManager(&run, &error)) return 0;
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        LogError("--service: not started by the service control manager; run without --service by hand");
    } else {
        LogError("StartServiceCtrlDispatcherW failed: %lu", static_cast<unsigned long>(error));
    }
    return kExitFailure;
}
