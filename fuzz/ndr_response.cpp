// NDR responses as the module's client unmarshals them into the caller's arguments: the stub data of whatever
// answers on the service's endpoint, for each procedure.
#include <string.h>

#include "fuzzer.h"
#include "ndr_procedures.h"

namespace {

// The caller's side: every out argument has this much room, and counts never exceed it.
constexpr size_t kArgumentBytes = 4096;

}  // namespace

int FuzzerInitialize(int*, char***) { return 0; }

int FuzzerTestOneInput(const uint8_t* data, size_t size) {
    pal::rpc::ndr::Procedure procedure;
    pal::rpc::TransferSyntax syntax;
    if (!PickProcedure(&data, &size, &procedure, &syntax)) return 0;
    // The next two bytes give the element count the caller passes for its buffers.
    if (size < 2) return 0;
    const uint32_t count = (data[0] | data[1] << 8) % (kArgumentBytes + 1);
    data += 2;
    size -= 2;

    std::vector<uint64_t> frame(procedure.stackSize / 8 + 1, 0);
    std::vector<std::vector<uint8_t>> storage;
    for (const pal::rpc::ndr::Param& param : procedure.params) {
        if (param.isReturn || param.stackOffset / 8 >= frame.size()) continue;
        uint64_t& slot = frame[param.stackOffset / 8];
        if (param.type == pal::rpc::ndr::ParamType::Long && param.byValue) {
            slot = count;
        } else {
            storage.emplace_back(kArgumentBytes + 2, 0);
            if (param.type == pal::rpc::ndr::ParamType::WideString) memcpy(storage.back().data(), u"id", 6);
            slot = reinterpret_cast<uintptr_t>(storage.back().data());
        }
    }
    int32_t result = 0;
    pal::rpc::ndr::UnmarshalResponse(procedure, syntax, frame.data(), data, size, &result);
    return 0;
}
