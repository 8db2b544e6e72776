// The module's entry point: the load and unload lines, and the two exports without work of their own.
#include "AgentExports.h"
#include "ProcessTermination.h"
#include "TraceMessage.h"

namespace {

bool ProcessTerminating = false;

}  // namespace

void MarkProcessTerminating() { ProcessTerminating = true; }

bool ProcessIsTerminating() { return ProcessTerminating; }

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    static constexpr LPCWSTR kSource = TRACE_SOURCE_NAME;
    if (reason == DLL_PROCESS_ATTACH) {
        TraceMessage(TRACE_LEVEL_CRITICAL, kSource, 12, AGENT_TEXT("OstrevanAgent RPC Client module V1.1 loaded!"));
    } else if (reason == DLL_PROCESS_DETACH) {
        // The loader passes a non-null pointer when the process is ending, null for FreeLibrary.
        if (reserved != nullptr) MarkProcessTerminating();
        TraceMessage(TRACE_LEVEL_CRITICAL, kSource, 19, AGENT_TEXT("OstrevanAgent RPC Client module V1.1 unloaded!"));
    }
    return TRUE;
}

int InitializeFunc(void) { return 1; }

int CloseRpcFunc(void) { return 0; }
