// Loading the module with dlopen and reaching its exports, in this process or in a forked child.
#include "ModuleHost.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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

HostRun RunHost(const std::vector<std::string>& arguments) {
    HostRun run;
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return run;
    std::vector<std::string> all = {AGENT_HOST_PATH};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t child = -1;
    int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    if (spawned != 0) {
        close(pipeEnds[0]);
        run.output = "cannot start the host CLI";
        return run;
    }
    char chunk[4096];
    ssize_t count;
    while ((count = read(pipeEnds[0], chunk, sizeof chunk)) != 0) {
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) break;
        run.output.append(chunk, static_cast<size_t>(count));
    }
    close(pipeEnds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) run.exitStatus = 128 + WTERMSIG(status);
    return run;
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
