// agent-host's operating-system part on POSIX: dlopen and friends.
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "ModuleLoader.h"

std::string DefaultAgentModule() {
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        std::string folder(self, static_cast<size_t>(length));
        folder.erase(folder.rfind('/'));
        // A dlopen by name would not search this program's RUNPATH when a sanitizer's dlopen makes the call.
        for (const char* relative : {AGENT_INSTALLED_MODULE_DIR, AGENT_BUILT_MODULE_DIR}) {
            std::string path = folder + "/" + relative + "/" + AGENT_MODULE_FILE;
            if (access(path.c_str(), F_OK) == 0) return path;
        }
    }
    return AGENT_MODULE_FILE;
}

void* LoadAgentModule(const char* path, std::string* error) {
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) *error = dlerror();
    return module;
}

std::string LoadedModulePath(void* module, const std::string& given) {
    struct link_map* loaded = nullptr;
    char* found = dlinfo(module, RTLD_DI_LINKMAP, &loaded) == 0 ? realpath(loaded->l_name, nullptr) : nullptr;
    std::string path = found != nullptr ? found : given;
    free(found);
    return path;
}

void* FindAgentExport(void* module, const char* name) { return dlsym(module, name); }

void UnloadAgentModule(void* module) { dlclose(module); }

void SleepMilliseconds(unsigned milliseconds) { usleep(static_cast<useconds_t>(milliseconds) * 1000); }

void WriteOutputByLine() { setvbuf(stdout, nullptr, _IOLBF, 0); }
