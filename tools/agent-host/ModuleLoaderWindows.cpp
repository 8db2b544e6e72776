// agent-host's operating-system part on Windows: the loader's LoadLibrary and friends.
#include <windows.h>

#include <stdio.h>

#include "ModuleLoader.h"

// Found beside the program, or on the loader's search path.
std::string DefaultAgentModule() { return "KelmOVServiceAgent.dll"; }

void* LoadAgentModule(const char* path, std::string* error) {
    HMODULE module = LoadLibraryA(path);
    if (module == nullptr) *error = "error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(module);
}

std::string LoadedModulePath(void* module, const std::string& given) {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(static_cast<HMODULE>(module), path, sizeof path);
    return length > 0 && length < sizeof path ? std::string(path, length) : given;
}

void* FindAgentExport(void* module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void UnloadAgentModule(void* module) { FreeLibrary(static_cast<HMODULE>(module)); }

void SleepMilliseconds(unsigned milliseconds) { Sleep(milliseconds); }

// The C runtime here has no line buffering (_IOLBF buffers fully), so output is left unbuffered.
void WriteOutputByLine() { setvbuf(stdout, nullptr, _IONBF, 0); }
