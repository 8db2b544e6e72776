// Loading the module with dlopen and reaching its exports.
#pragma once

#include <string>

// The module as a host sees it: dlopen at construction, dlclose at Unload or destruction.
class LoadedModule {
public:
    explicit LoadedModule(const std::string& path = AGENT_MODULE_PATH);
    ~LoadedModule();
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    bool IsLoaded() const { return handle_ != nullptr; }
    const std::string& Error() const { return error_; }
    void* Symbol(const char* name) const;

    template <typename Function>
    Function* Get(const char* name) const {
        return reinterpret_cast<Function*>(Symbol(name));
    }

    void Unload();

private:
    void* handle_ = nullptr;
    std::string error_;
};

// Is the module's file mapped into this process?
bool IsModuleMapped(const std::string& path = AGENT_MODULE_PATH);
