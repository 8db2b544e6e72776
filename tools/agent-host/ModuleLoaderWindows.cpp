// agent-host's operating-system part on Windows: the loader's LoadLibrary and friends.
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

#include "ModuleLoader.h"

// A name alone is looked for beside the program (LoadAgentModule).
std::string DefaultAgentModule() { return "KelmOVServiceAgent.dll"; }

// Neither the module nor what it loads is looked for in the current directory or on the PATH, where anyone
// who can write there could plant a DLL of the same name: a name alone is found in the program's own folder
// or in System32, a path is loaded from where it leads, and the libraries it needs come from its own folder
// or System32.
void* LoadAgentModule(const char* path, std::string* error) {
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    wchar_t given[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, path, -1, given, MAX_PATH) == 0) {
        *error = "error " + std::to_string(GetLastError());
        return nullptr;
    }
    bool nameAlone = wcspbrk(given, L"\\/:") == nullptr;
    wchar_t fullPath[MAX_PATH];
    HMODULE module = nullptr;
    if (nameAlone) {
        module = LoadLibraryExW(given, nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    } else {
        // The module's own folder is searched for its libraries only when it is named by a full path.
        DWORD length = GetFullPathNameW(given, MAX_PATH, fullPath, nullptr);
        if (length == 0 || length >= MAX_PATH) {
            *error = "error " + std::to_string(length == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE);
            return nullptr;
        }
        module = LoadLibraryExW(fullPath, nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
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
