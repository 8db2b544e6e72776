// agent-host's operating-system part on POSIX: dlopen and friends.
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

#include "ModuleLoader.h"

void* LoadAgentModule(const char* path, std::string* error) {
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) *error = dlerror();
    return module;
}

void* FindAgentExport(void* module, const char* name) { return dlsym(module, name); }

void UnloadAgentModule(void* module) { dlclose(module); }

void SleepMilliseconds(unsigned milliseconds) { usleep(static_cast<useconds_t>(milliseconds) * 1000); }

void WriteOutputByLine() { setvbuf(stdout, nullptr, _IOLBF, 0); }
