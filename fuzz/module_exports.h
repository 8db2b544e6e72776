// The module loaded as a host loads it, for the harnesses that reach a parser through its exports; its key
// containers in a private directory.
#pragma once

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "AgentExports.h"

struct ModuleExports {
    decltype(&KELMIndexFileVerification) indexFileVerification = nullptr;
    decltype(&KELMSigVerification) sigVerification = nullptr;
};

inline bool LoadModuleExports(ModuleExports* exports) {
    char keys[] = "/tmp/agent-fuzz-keys-XXXXXX";
    if (mkdtemp(keys) == nullptr) return false;
    setenv("PAL_USER_KEYSTORE", keys, 1);
    setenv("PAL_MACHINE_KEYSTORE", keys, 1);
    void* module = dlopen(AGENT_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        fprintf(stderr, "cannot load %s: %s\n", AGENT_MODULE_PATH, dlerror());
        return false;
    }
    exports->indexFileVerification =
        reinterpret_cast<decltype(&KELMIndexFileVerification)>(dlsym(module, "KELMIndexFileVerification"));
    exports->sigVerification = reinterpret_cast<decltype(&KELMSigVerification)>(dlsym(module, "KELMSigVerification"));
    return exports->indexFileVerification != nullptr && exports->sigVerification != nullptr;
}
