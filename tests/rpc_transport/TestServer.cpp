// A listener in its own process for the transport tests: optionally drops to another user first, echoes every
// request, and on end of standard input stops and prints how many calls it served.
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "rpc/server/server.h"

namespace {

const pal::rpc::SyntaxId kTestInterface = {
    {0xecb990b6, 0x9e54, 0x4345, {0x92, 0xd2, 0x2d, 0x02, 0x4d, 0xda, 0x66, 0x6c}}, 1, 0};

int Usage(FILE* out, int status) {
    fprintf(out,
            "usage: rpc_test_server --endpoint NAME [--user USER]\n"
            "Listens on ncalrpc endpoint NAME (in PAL_NCALRPC_DIR) and echoes each request's stub data.\n"
            "--user USER  switch to USER before listening (needs root)\n"
            "Prints 'listening' when ready; at end of standard input stops and prints 'calls N'.\n");
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::string endpoint;
    const char* user = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0) return Usage(stdout, 0);
        if (strcmp(argv[i], "--endpoint") == 0 && i + 1 < argc) {
            endpoint = argv[++i];
        } else if (strcmp(argv[i], "--user") == 0 && i + 1 < argc) {
            user = argv[++i];
        } else {
            return Usage(stderr, 2);
        }
    }
    if (endpoint.empty()) return Usage(stderr, 2);
    if (user != nullptr) {
        struct passwd* entry = getpwnam(user);
        if (entry == nullptr || setgroups(0, nullptr) != 0 || setgid(entry->pw_gid) != 0 ||
            setuid(entry->pw_uid) != 0) {
            fprintf(stderr, "cannot become %s\n", user);
            return 1;
        }
    }
    std::atomic<int> calls{0};
    pal::rpc::ListenerOptions options;
    options.endpoints = {endpoint};
    options.interfaceId = kTestInterface;
    std::string error;
    auto listener = pal::rpc::Listener::Start(
        options,
        [&calls](const pal::rpc::ServerRequest& request) {
            calls.fetch_add(1);
            pal::rpc::ServerReply reply;
            reply.stub.bytes.assign(request.stub, request.stub + request.size);
            return reply;
        },
        &error);
    if (listener == nullptr) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    printf("listening\n");
    fflush(stdout);
    char buffer[256];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    listener->Stop();
    printf("calls %d\n", calls.load());
    return 0;
}
