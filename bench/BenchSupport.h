// Shared pieces of the benchmark suite: the loaded module, the run's private directory, child processes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "AgentExports.h"

// The module's exports, resolved from the module loaded with dlopen as a host loads it.
struct ModuleExports {
    decltype(&KELMIndexFileVerification) verifyIndex = nullptr;
    decltype(&KELMSigVerification) verifySignature = nullptr;
    decltype(&RpcAgentRequestFunc) agentRequest = nullptr;
    decltype(&TraceOutput) trace = nullptr;
};

struct BenchContext {
    std::string directory;  // private to this run, removed at the end
    unsigned cores = 1;
    ModuleExports module;
};

// The run's context; valid once SetUpContext succeeded.
BenchContext& Context();

// Creates the private directory and points the platform settings into it; loads the module. False with a message.
bool SetUpContext(std::string* error);
void TearDownContext();

// A finished child process: wall time from start to reaped, its exit status and its peak resident set.
struct ProcessResult {
    bool ran = false;      // started and reaped
    int exitStatus = -1;   // -1 when it did not exit normally
    double seconds = 0;
    long long peakRssBytes = 0;  // with peakMemory only
    double cpuSeconds = 0;       // user and system time of the command and what it waited for
    std::string output;          // standard output
};

// Runs `argv` (argv[0] looked up in PATH), its standard output captured, standard error to /dev/null. With
// `peakMemory`, GNU time runs it and reports its peak resident set: a child forked from this large process
// would otherwise count this process's pages as its own.
ProcessResult RunProcess(const std::vector<std::string>& argv, bool peakMemory = false);

// Starts `argv` in the background with standard output to /dev/null and standard error to `logPath`; it gets
// SIGTERM when the calling thread ends, so call it from the main thread, which ends with the process. The pid,
// or -1.
pid_t StartBackground(const std::vector<std::string>& argv, const std::string& logPath);
// SIGTERM, then reaps it; its exit status, or -1.
int StopBackground(pid_t pid);

double MonotonicSeconds();
