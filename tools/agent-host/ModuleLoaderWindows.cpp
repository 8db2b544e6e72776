// agent-host's operating-system part on Windows: the loader's LoadLibrary and friends.
#include <windows.h>

#include <stdio.h>

#include "ModuleLoader.h"

void* LoadAgentModule(const char* path, std::string* error) {
    HMODULE module = LoadLibraryA(path);
    if (module == nullptr) *error = "error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(module);
}

void* FindAgentExport(void* module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void UnloadAgentModule(void* module) { FreeLibrary(static_cast<HMODULE>(module)); }

void SleepMilliseconds(unsigned milliseconds) { Sleep(milliseconds); }

// The C runtime here has no line buffering (_IOLBF buffers fully), so output is left unbuffered.
void WriteOutputByLine() { setvbuf(stdout, nullptr, _IONBF, 0); }
