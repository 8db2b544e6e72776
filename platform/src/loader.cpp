// The module's DLL entry, linked into the module as its last object: static initialisers run first, then
// DllMain(DLL_PROCESS_ATTACH); at dlclose and at process exit alike, DllMain(DLL_PROCESS_DETACH), then the
// module's own at-exit list, last registered first.
//
// The at-exit list belongs to this entry, not to the C library: at process exit glibc runs atexit handlers
// before any .fini_array destructor, which would tear the module down before DllMain saw the detach.
// The module is compiled with -fno-use-cxa-atexit, so its static destructors come here too.
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>

#include "pal/winbase.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

namespace {

struct AtExitList {
    void (**entries)(void) = nullptr;
    size_t count = 0;
    size_t capacity = 0;
};

// Plain data, so nothing here depends on constructor order.
AtExitList moduleAtExit;
// Objects created on different threads at once register their teardowns concurrently.
pthread_mutex_t moduleAtExitLock = PTHREAD_MUTEX_INITIALIZER;

HINSTANCE ModuleInstance() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ModuleInstance), &info) == 0) return nullptr;
    return static_cast<HINSTANCE>(info.dli_fbase);
}

__attribute__((constructor)) void ProcessAttach() { DllMain(ModuleInstance(), DLL_PROCESS_ATTACH, nullptr); }

__attribute__((destructor)) void ProcessDetach() {
    DllMain(ModuleInstance(), DLL_PROCESS_DETACH, nullptr);
    while (moduleAtExit.count > 0) {
        void (*teardown)(void) = moduleAtExit.entries[--moduleAtExit.count];
        teardown();
    }
    free(moduleAtExit.entries);
    moduleAtExit = AtExitList{};
}

}  // namespace

// Takes the place of the C library's atexit for the module's own objects, as a DLL's runtime keeps its own
// onexit table. Hidden, so it binds inside the module only.
extern "C" __attribute__((visibility("hidden"))) int atexit(void (*teardown)(void)) noexcept {
    pthread_mutex_lock(&moduleAtExitLock);
    int result = 0;
    if (moduleAtExit.count == moduleAtExit.capacity) {
        size_t capacity = moduleAtExit.capacity == 0 ? 16 : moduleAtExit.capacity * 2;
        auto* grown = static_cast<void (**)(void)>(realloc(moduleAtExit.entries, capacity * sizeof(teardown)));
        if (grown != nullptr) {
            moduleAtExit.entries = grown;
            moduleAtExit.capacity = capacity;
        }
    }
    if (moduleAtExit.count < moduleAtExit.capacity) {
        moduleAtExit.entries[moduleAtExit.count++] = teardown;
    } else {
        result = -1;
    }
    pthread_mutex_unlock(&moduleAtExitLock);
    return result;
}
