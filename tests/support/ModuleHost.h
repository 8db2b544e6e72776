// Loading the module with dlopen and reaching its exports, in this process or in a forked child.
#pragma once

#include <string>
#include <vector>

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

struct HostRun {
    int exitStatus = -1;  // 128 + signal number when the host died of a signal
    std::string output;   // standard output and standard error, interleaved
};

// Runs the host CLI with `arguments` (after its own path) and waits for it to end.
HostRun RunHost(const std::vector<std::string>& arguments);

// Is the module's file mapped into this process?
bool IsModuleMapped(const std::string& path = AGENT_MODULE_PATH);
