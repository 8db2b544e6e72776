// The real agent-service for tests: its directory, its process and its readiness.
#include "ServiceTestSupport.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

const char kTestRegistry[] =
    "# registry of the service tests\n"
    "device 1 100\n"
    "device 2 -7\n"
    "device -2147483648 0x7FFFFFFF\n"
    "\n"
    "id DEV-001\n"
    "id Dev-\xC3\x9Cn\xC3\xAF"
    "code\n"                         // Dev-Ünïcode
    "id \xF0\x9F\x98\x80-sensor\n";  // U+1F600, a surrogate pair in UTF-16

RunningService::RunningService(const std::vector<std::string>& options, const std::string& registry) {
    setenv("PAL_NCALRPC_DIR", directory_.RpcDirectory().c_str(), 1);
    std::vector<std::string> arguments = {AGENT_SERVICE_PATH, "--registry", directory_.WriteFile("devices", registry)};
    arguments.insert(arguments.end(), options.begin(), options.end());
    process_ = std::make_unique<ChildProcess>(arguments);
}

RunningService::~RunningService() {
    process_->Signal(SIGTERM);
    process_->Wait();
}

bool RunningService::WaitReady() {
    if (!process_->Started() || !process_->WaitForError("listening on")) {
        ADD_FAILURE() << "agent-service did not get ready:\n" << process_->ErrorOutput();
        return false;
    }
    const std::string& log = process_->ErrorOutput();
    size_t at = log.find(", pid ", log.find("listening on"));
    if (at != std::string::npos) pid_ = static_cast<pid_t>(atoi(log.c_str() + at + 6));
    return true;
}

long ProcessMemoryKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) return atol(line.c_str() + field.size() + 1);
    }
    return -1;
}
