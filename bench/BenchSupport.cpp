// Shared pieces of the benchmark suite: the private directory, the module, child processes.
#include "BenchSupport.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pal/host/descriptor.h"

namespace {

void* moduleHandle = nullptr;

template <typename T>
bool Resolve(const char* name, T* function, std::string* error) {
    *function = reinterpret_cast<T>(dlsym(moduleHandle, name));
    if (*function == nullptr) *error = std::string("the module does not export ") + name;
    return *function != nullptr;
}

std::vector<char*> ArgvPointers(const std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    for (const std::string& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

BenchContext& Context() {
    static BenchContext context;
    return context;
}

double MonotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

bool SetUpContext(std::string* error) {
    BenchContext& context = Context();
    context.cores = std::max(1u, std::thread::hardware_concurrency());
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/agent-bench.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        *error = "cannot create a directory from " + pattern;
        return false;
    }
    context.directory = pattern;
    // Everything the platform layer meets lives in this run's directory: no other session, service or key store
    // of this user takes part in the figures.
    const char* settings[][2] = {{"PAL_TRACE_SESSIONS_DIR", "trace"},
                                 {"PAL_NCALRPC_DIR", "rpc"},
                                 {"PAL_USER_KEYSTORE", "keys-user"},
                                 {"PAL_MACHINE_KEYSTORE", "keys-machine"}};
    for (const auto& setting : settings) {
        std::string path = context.directory + "/" + setting[1];
        if (mkdir(path.c_str(), 0700) != 0) {
            *error = "cannot create " + path;
            return false;
        }
        setenv(setting[0], path.c_str(), 1);
    }
    moduleHandle = dlopen(AGENT_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (moduleHandle == nullptr) {
        *error = std::string("cannot load the module: ") + dlerror();
        return false;
    }
    ModuleExports& module = context.module;
    return Resolve("KELMIndexFileVerification", &module.verifyIndex, error) &&
           Resolve("KELMSigVerification", &module.verifySignature, error) &&
           Resolve("RpcAgentRequestFunc", &module.agentRequest, error) && Resolve("TraceOutput", &module.trace, error);
}

void TearDownContext() {
    if (moduleHandle != nullptr) dlclose(moduleHandle);
    moduleHandle = nullptr;
    std::error_code ignored;
    if (!Context().directory.empty()) std::filesystem::remove_all(Context().directory, ignored);
}

ProcessResult RunProcess(const std::vector<std::string>& command, bool peakMemory) {
    ProcessResult result;
    std::string peakPath = Context().directory + "/peak-rss";
    std::vector<std::string> argv = command;
    if (peakMemory) argv.insert(argv.begin(), {"time", "--format=%M", "--output=" + peakPath, "--"});
    std::vector<char*> pointers = ArgvPointers(argv);
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) return result;
    double start = MonotonicSeconds();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(output[1], 1);
        if (null >= 0) dup2(null, 2);
        execvp(pointers[0], pointers.data());
        _exit(127);
    }
    close(output[1]);
    if (pid < 0) {
        close(output[0]);
        return result;
    }
    char buffer[4096];
    ssize_t got;
    while ((got = pal::RetryOnInterrupt([&] { return read(output[0], buffer, sizeof buffer); })) > 0) {
        result.output.append(buffer, static_cast<size_t>(got));
    }
    close(output[0]);
    int status = 0;
    // The child's usage covers the children it waited for: the command itself under GNU time.
    struct rusage usage {};
    pal::RetryOnInterrupt([&] { return wait4(pid, &status, 0, &usage); });
    result.seconds = MonotonicSeconds() - start;
    result.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    result.ran = true;
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (peakMemory) {
        // The last line holds the kilobytes; GNU time puts a line about a failed status before it.
        std::ifstream report(peakPath);
        std::string line, last;
        while (std::getline(report, line)) {
            if (!line.empty()) last = line;
        }
        result.peakRssBytes = last.empty() ? -1 : std::atoll(last.c_str()) * 1024;
        unlink(peakPath.c_str());
    }
    return result;
}

pid_t StartBackground(const std::vector<std::string>& argv, const std::string& logPath) {
    std::vector<char*> pointers = ArgvPointers(argv);
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0) return -1;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
        }
        dup2(log, 2);
        execvp(pointers[0], pointers.data());
        _exit(127);
    }
    close(log);
    return pid;
}

int StopBackground(pid_t pid) {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int status = 0;
    if (pal::RetryOnInterrupt([&] { return waitpid(pid, &status, 0); }) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
