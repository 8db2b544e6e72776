// The service's RPC server over the Windows runtime: both endpoints, NTLM as the server's authentication, the
// interface with its security callback, listening and stopping.
#include "ServiceRun.h"

#include <windows.h>
#include <rpc.h>

#include <vector>

#include "AgentRpcInterface.h"
#include "CallerCheck.h"
#include "ServerProcedures.h"
#include "ServiceLog.h"
#include "ServiceOptions.h"

namespace {

const wchar_t kProtocolSequence[] = L"ncalrpc";
const wchar_t kCurrentEndpoint[] = L"KelmVandrelRpcEndpointV3";
const wchar_t kLegacyEndpoint[] = L"KelmVandrelRpcEndpoint";
constexpr int kExitFailure = 1;

RPC_WSTR RpcText(const wchar_t* text) { return reinterpret_cast<RPC_WSTR>(const_cast<wchar_t*>(text)); }

std::string Narrow(const wchar_t* text) {
    std::string narrow;
    for (; *text != L'\0'; ++text) narrow += static_cast<char>(*text);
    return narrow;
}

bool Failed(const char* step, RPC_STATUS status) {
    if (status == RPC_S_OK) return false;
    LogError("%s failed: %lu", step, static_cast<unsigned long>(status));
    return true;
}

RPC_IF_HANDLE InterfaceHandle() { return const_cast<RPC_SERVER_INTERFACE*>(&AgentRpcInterface_ServerInterface); }

}  // namespace

int ServiceRun::Start() {
    std::string error;
    if (!DeviceRegistry::Load(settings_.registry, &registry_, &error)) {
        LogError("registry: %s", error.c_str());
        return kExitFailure;
    }
    LogEvent("starting: registry %s (%zu devices, %zu identifiers), max request %zu bytes, faults: %s",
             settings_.registry.c_str(), registry_.DeviceCount(), registry_.IdentifierCount(), settings_.maxRequest,
             FaultSummary(settings_.faults).c_str());
    procedures_ = std::make_unique<AgentProcedures>(registry_, settings_.faults, settings_.verbose);
    ServeThrough(procedures_.get(), settings_.maxRequest);

    std::vector<const wchar_t*> endpoints;
    if (settings_.currentEndpoint) endpoints.push_back(kCurrentEndpoint);
    if (settings_.legacyEndpoint) endpoints.push_back(kLegacyEndpoint);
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
    // Local, authenticated callers only; anyone else is refused before a procedure runs. The runtime's size
    // bound is kept as a first line, though ncalrpc ignores it: the procedures enforce the bound themselves.
    const unsigned int interfaceFlags = RPC_IF_ALLOW_LOCAL_ONLY | RPC_IF_ALLOW_SECURE_ONLY;
    if (!settings_.faults.refuseInterface) {
        if (Failed("RpcServerRegisterIf2",
                   RpcServerRegisterIf2(InterfaceHandle(), nullptr, nullptr, interfaceFlags,
                                        RPC_C_LISTEN_MAX_CALLS_DEFAULT, static_cast<unsigned int>(settings_.maxRequest),
                                        AllowAuthenticatedCallers))) {
            return kExitFailure;
        }
        interfaceRegistered_ = true;
    }
    if (Failed("RpcServerListen", RpcServerListen(1, RPC_C_LISTEN_MAX_CALLS_DEFAULT, TRUE))) return kExitFailure;
    for (const wchar_t* endpoint : endpoints) endpointNames_ += (endpointNames_.empty() ? "" : ", ") + Narrow(endpoint);
    return 0;
}

void ServiceRun::AnnounceReady() const {
    LogEvent("listening on %s, pid %lu", endpointNames_.c_str(), static_cast<unsigned long>(GetCurrentProcessId()));
}

int ServiceRun::WaitUntilStopped() {
    int status = RpcMgmtWaitServerListen() == RPC_S_OK ? 0 : kExitFailure;
    if (interfaceRegistered_) RpcServerUnregisterIf(InterfaceHandle(), nullptr, TRUE);
    LogEvent("stopped");
    return status;
}

void ServiceRun::Stop() {
    procedures_->Cancel();
    RpcMgmtStopServerListening(nullptr);
}
