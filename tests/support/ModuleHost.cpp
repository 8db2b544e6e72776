// Loading the module with dlopen and reaching its exports.
#include "ModuleHost.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <fstream>

LoadedModule::LoadedModule(const std::string& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) error_ = dlerror();
}

LoadedModule::~LoadedModule() { Unload(); }

void* LoadedModule::Symbol(const char* name) const { return handle_ == nullptr ? nullptr : dlsym(handle_, name); }

void LoadedModule::Unload() {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
}

bool IsModuleMapped(const std::string& path) {
    char resolved[4096];
    if (realpath(path.c_str(), resolved) == nullptr) return false;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(resolved) != std::string::npos) return true;
    }
    return false;
}
