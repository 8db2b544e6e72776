// The DLL under test, loaded and unloaded as a host does, and where the test program finds its files.
#pragma once

#include <windows.h>

#include <string>

#include "AgentExports.h"

// Set from the command line before the tests run.
struct TestSettings {
    std::wstring module;     // KelmOVServiceAgent.dll
    std::wstring service;    // agent-service.exe
    std::wstring cases;      // the verification cases' folder, with cases.txt
    std::wstring scratch;    // a folder the tests may write in
};
TestSettings& Settings();

class AgentModule {
public:
    // Loads the module; Loaded() says whether that worked.
    AgentModule();
    ~AgentModule();
    AgentModule(const AgentModule&) = delete;
    AgentModule& operator=(const AgentModule&) = delete;

    bool Loaded() const { return module_ != nullptr; }
    // Unloads now, as FreeLibrary does; the destructor does it otherwise.
    void Unload();

    decltype(&InitializeFunc) initialize = nullptr;
    decltype(&CloseRpcFunc) close = nullptr;
    decltype(&TraceOutput) trace = nullptr;
    decltype(&TraceOutputCritical) traceCritical = nullptr;
    decltype(&KELMIndexFileVerification) verifyIndex = nullptr;
    decltype(&KELMSigVerification) verifySignature = nullptr;
    decltype(&RpcGetNBDeviceStatusFunc) deviceStatus = nullptr;
    decltype(&RpcDeviceIdExistFunc) deviceIdExist = nullptr;
    decltype(&RpcAgentRequestFunc) agentRequest = nullptr;

private:
    HMODULE module_ = nullptr;
};

// UTF-16 to the UTF-8 that GoogleTest prints.
std::string Narrow(const std::wstring& text);
