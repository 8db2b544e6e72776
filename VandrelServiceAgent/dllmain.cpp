// The module's entry point: the load and unload lines, and the two exports without work of their own.
#include "AgentExports.h"
#include "TraceMessage.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    static constexpr LPCWSTR kSource = TRACE_SOURCE_NAME;
    if (reason == DLL_PROCESS_ATTACH) {
        TraceMessage(TRACE_LEVEL_CRITICAL, kSource, 12, AGENT_TEXT("OstrevanAgent RPC Client module V1.1 loaded!"));
    } else if (reason == DLL_PROCESS_DETACH) {
        TraceMessage(TRACE_LEVEL_CRITICAL, kSource, 19, AGENT_TEXT("OstrevanAgent RPC Client module V1.1 unloaded!"));
    }
    return TRUE;
}

int InitializeFunc(void) { return 1; }

int CloseRpcFunc(void) { return 0; }
