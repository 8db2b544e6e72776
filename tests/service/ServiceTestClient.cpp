// service_test_client: one RpcAgentRequest call to agent-service from a process of its own, so that a test can
// end the caller in the middle of the call. Prints "status S result R".
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "ServiceClient.h"

int main(int argc, char** argv) {
    bool help = argc == 2 && std::string(argv[1]) == "--help";
    if (argc != 4) {
        fprintf(help ? stdout : stderr,
                "Usage: service_test_client ENDPOINT REQUEST-CODE BUFFER-SIZE\n"
                "Calls RpcAgentRequest once on the ncalrpc ENDPOINT with a zeroed buffer of BUFFER-SIZE bytes and\n"
                "prints \"status S result R\"; the exit status is 0 when the call completed.\n");
        return help ? 0 : 2;
    }
    int32_t requestCode = atoi(argv[2]);
    int32_t bufferSize = atoi(argv[3]);
    std::vector<uint8_t> buffer(bufferSize > 0 ? static_cast<size_t>(bufferSize) : 1);
    ServiceBinding binding(argv[1]);
    if (binding.CreationStatus() != RPC_S_OK) {
        printf("binding status %d\n", static_cast<int>(binding.CreationStatus()));
        return 1;
    }
    CallOutcome outcome = binding.AgentRequest(requestCode, bufferSize, buffer.data());
    printf("status %d result %d\n", static_cast<int>(outcome.status), static_cast<int>(outcome.result));
    return outcome.status == RPC_S_OK ? 0 : 1;
}
