// The server's side of the NDR engine: requests unmarshalled into in values, replies marshalled into responses.
#include "rpc/wire/ndr_server.h"

#include <string.h>

#include "rpc/wire/ndr_stream.h"

namespace pal::rpc::ndr {
namespace {

// The value of an array's count among the in values, which hold the [in] parameters in order.
bool ArrayCount(const Procedure& procedure, const Param& array, const std::vector<RpcValue>& inValues,
                int32_t* count) {
    size_t index = 0;
    for (const Param& param : procedure.params) {
        if (param.stackOffset == array.countOffset && !param.isReturn) {
            if (index >= inValues.size() || inValues[index].kind != RpcValue::Kind::Long) return false;
            *count = inValues[index].number;
            return *count >= 0;
        }
        if (param.in) ++index;
    }
    return false;
}

}  // namespace

DWORD UnmarshalRequest(const Procedure& procedure, rpc::TransferSyntax syntax, uint8_t* request, size_t size,
                       std::vector<RpcValue>* inValues) {
    const Rules rules(syntax);
    Reader reader(request, size);
    inValues->clear();
    inValues->reserve(procedure.params.size());
    for (const Param& param : procedure.params) {
        if (!param.in) continue;
        // Filled where it stays; on a refusal the caller drops the values whole.
        RpcValue& value = inValues->emplace_back();
        if (param.type == ParamType::Long) {
            value.kind = RpcValue::Kind::Long;
            if (!reader.Long(&value.number)) return RPC_X_BAD_STUB_DATA;
        } else if (param.type == ParamType::WideString) {
            uint64_t maximum, offset, actual;
            if (!reader.Count(rules, &maximum) || !reader.Count(rules, &offset) || !reader.Count(rules, &actual)) {
                return RPC_X_BAD_STUB_DATA;
            }
            if (offset != 0 || actual == 0 || actual > maximum || actual > size / sizeof(WCHAR)) {
                return RPC_X_BAD_STUB_DATA;
            }
            const uint8_t* units;
            if (!reader.Bytes(actual * sizeof(WCHAR), &units)) return RPC_X_BAD_STUB_DATA;
            value.kind = RpcValue::Kind::WideString;
            value.text.resize(actual - 1);
            memcpy(&value.text[0], units, (actual - 1) * sizeof(WCHAR));
            WCHAR last;
            memcpy(&last, units + (actual - 1) * sizeof(WCHAR), sizeof(last));
            // The string ends at its NUL, which must be its last unit.
            if (last != 0 || value.text.find(u'\0') != std::u16string::npos) return RPC_X_BAD_STUB_DATA;
        } else {
            // The count's argument precedes the array on the wire, so its value is already known.
            int32_t expected;
            uint64_t count;
            value.kind = RpcValue::Kind::ByteArray;  // before the count is looked for among the values
            if (!ArrayCount(procedure, param, *inValues, &expected) || !reader.Count(rules, &count) ||
                count != static_cast<uint64_t>(expected)) {
                return RPC_X_BAD_STUB_DATA;
            }
            const uint8_t* bytes;
            if (!reader.Bytes(count, &bytes)) return RPC_X_BAD_STUB_DATA;
            // Left where the request lies, for the procedure to work on in place.
            value.bytes = RpcBytes::View(request + (bytes - request), static_cast<size_t>(count));
        }
    }
    return reader.AtEnd() ? RPC_S_OK : RPC_X_BAD_STUB_DATA;
}

namespace {

DWORD WriteResponse(const Procedure& procedure, rpc::TransferSyntax syntax, const std::vector<RpcValue>& inValues,
                    const RpcProcedureReply& reply, Writer& writer) {
    const Rules rules(syntax);
    size_t inIndex = 0;
    size_t outIndex = 0;
    for (const Param& param : procedure.params) {
        const RpcValue* sent = param.in && !param.isReturn && inIndex < inValues.size() ? &inValues[inIndex] : nullptr;
        if (param.in) ++inIndex;
        if (!param.out) continue;
        if (param.isReturn) {
            writer.Long(reply.result);
            continue;
        }
        const RpcValue* value = sent;
        if (!reply.outValues.empty()) value = outIndex < reply.outValues.size() ? &reply.outValues[outIndex] : nullptr;
        ++outIndex;
        if (!value) return RPC_S_CALL_FAILED;
        if (param.type == ParamType::Long) {
            if (value->kind != RpcValue::Kind::Long) return RPC_S_CALL_FAILED;
            writer.Long(value->number);
        } else {
            // The array goes back with the count the caller sent; only a test's override changes the count.
            int32_t count;
            if (value->kind != RpcValue::Kind::ByteArray || !ArrayCount(procedure, param, inValues, &count) ||
                value->bytes.size() != static_cast<size_t>(count)) {
                return RPC_S_CALL_FAILED;
            }
            writer.Count(rules, reply.arrayCountOverride >= 0 ? static_cast<uint64_t>(reply.arrayCountOverride)
                                                              : static_cast<uint64_t>(count));
            writer.Bytes(value->bytes.data(), value->bytes.size());
        }
    }
    if (!reply.outValues.empty() && outIndex != reply.outValues.size()) return RPC_S_CALL_FAILED;
    return RPC_S_OK;
}

}  // namespace

DWORD MarshalResponse(const Procedure& procedure, rpc::TransferSyntax syntax, const std::vector<RpcValue>& inValues,
                      const RpcProcedureReply& reply, std::vector<uint8_t>* response) {
    Writer writer(response);
    return WriteResponse(procedure, syntax, inValues, reply, writer);
}

DWORD MarshalResponse(const Procedure& procedure, rpc::TransferSyntax syntax, const std::vector<RpcValue>& inValues,
                      const RpcProcedureReply& reply, rpc::OutgoingStub* response) {
    Writer writer(&response->bytes, &response->borrowed);
    return WriteResponse(procedure, syntax, inValues, reply, writer);
}
}  // namespace pal::rpc::ndr
