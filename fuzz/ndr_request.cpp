// NDR requests as the service unmarshals them: the stub data of any caller's request, for each procedure.
#include "fuzzer.h"
#include "ndr_procedures.h"

int FuzzerInitialize(int*, char***) { return 0; }

int FuzzerTestOneInput(const uint8_t* data, size_t size) {
    pal::rpc::ndr::Procedure procedure;
    pal::rpc::TransferSyntax syntax;
    if (!PickProcedure(&data, &size, &procedure, &syntax)) return 0;
    // The server unmarshals where the request was received, a buffer of its own; the input is read-only.
    std::vector<uint8_t> request(data, data + size);
    std::vector<pal::RpcValue> values;
    pal::rpc::ndr::UnmarshalRequest(procedure, syntax, request.data(), request.size(), &values);
    return 0;
}
