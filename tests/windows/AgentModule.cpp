// Loading the DLL under test by path and resolving its nine exports.
#include "AgentModule.h"

TestSettings& Settings() {
    static TestSettings settings;
    return settings;
}

namespace {

template <typename Function>
bool Resolve(HMODULE module, const char* name, Function* function) {
    *function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return *function != nullptr;
}

}  // namespace

AgentModule::AgentModule() {
    module_ = LoadLibraryW(Settings().module.c_str());
    if (module_ == nullptr) return;
    bool resolved = Resolve(module_, "InitializeFunc", &initialize) && Resolve(module_, "CloseRpcFunc", &close) &&
                    Resolve(module_, "TraceOutput", &trace) &&
                    Resolve(module_, "TraceOutputCritical", &traceCritical) &&
                    Resolve(module_, "KELMIndexFileVerification", &verifyIndex) &&
                    Resolve(module_, "KELMSigVerification", &verifySignature) &&
                    Resolve(module_, "RpcGetNBDeviceStatusFunc", &deviceStatus) &&
                    Resolve(module_, "RpcDeviceIdExistFunc", &deviceIdExist) &&
                    Resolve(module_, "RpcAgentRequestFunc", &agentRequest);
    if (!resolved) Unload();
}

AgentModule::~AgentModule() { Unload(); }

void AgentModule::Unload() {
    if (module_ != nullptr) FreeLibrary(module_);
    module_ = nullptr;
}

std::string Narrow(const std::wstring& text) {
    if (text.empty()) return std::string();
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &narrow[0], size, nullptr, nullptr);
    return narrow;
}
