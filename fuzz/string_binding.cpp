// String bindings as the RPC runtime parses them: the input as UTF-16LE units, terminated here.
#include <string.h>

#include <vector>

#include "fuzzer.h"
#include "pal/rpc.h"

int FuzzerInitialize(int*, char***) { return 0; }

int FuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<WCHAR> text(size / 2 + 1, 0);
    memcpy(text.data(), data, size / 2 * 2);
    RPC_BINDING_HANDLE binding = nullptr;
    if (RpcBindingFromStringBindingW(reinterpret_cast<RPC_WSTR>(text.data()), &binding) == RPC_S_OK) {
        RpcBindingFree(&binding);
    }
    return 0;
}
