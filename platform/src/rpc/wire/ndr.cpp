// The NDR engine: reads procedure descriptions from NDR 2.0 format strings and NDR64 procedure records, and
// marshals and unmarshals the stub data of the constructs they describe.
#include "rpc/wire/wire.h"


#include <string.h>

#include <algorithm>

#include "internal.h"

namespace pal::ndr {
namespace {

// NDR 2.0 format characters and flags.
constexpr uint8_t kFcByte = 0x01;
constexpr uint8_t kFcChar = 0x02;
constexpr uint8_t kFcSmall = 0x03;
constexpr uint8_t kFcUsmall = 0x04;
constexpr uint8_t kFcLong = 0x08;
constexpr uint8_t kFcRp = 0x11;
constexpr uint8_t kFcCarray = 0x1b;
constexpr uint8_t kFcCWstring = 0x25;
constexpr uint8_t kFcBindPrimitive = 0x32;
constexpr uint8_t kFcEnd = 0x5b;
constexpr uint8_t kFcPad = 0x5c;
constexpr uint8_t kFcSimplePointer = 0x08;  // pointer attribute: the pointee is a base type that follows
constexpr uint8_t kTopLevelConformance = 0x20;
constexpr uint8_t kOiHasRpcFlags = 0x08;
constexpr uint8_t kOi2HasExtensions = 0x40;
constexpr uint8_t kExtNewCorrelationDescriptors = 0x01;

// Parameter attributes, the same bits in both syntaxes.
constexpr uint16_t kAttrIn = 0x0008;
constexpr uint16_t kAttrOut = 0x0010;
constexpr uint16_t kAttrReturn = 0x0020;
constexpr uint16_t kAttrBasetype = 0x0040;
constexpr uint16_t kAttrByValue = 0x0080;
constexpr uint16_t kAttrSimpleRef = 0x0100;
constexpr uint16_t kAttrPipe = 0x0004;

constexpr uint32_t kNdr64HandleTypeMask = 0x7;  // 0: explicit handle

uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint16_t ParamFlagsValue(const NDR64_PARAM_FLAGS& flags) {
    uint16_t value;
    memcpy(&value, &flags, sizeof(value));
    return value;
}

bool IsByteElement(uint8_t fc) { return fc == kFcByte || fc == kFcChar || fc == kFcSmall || fc == kFcUsmall; }

// The binding handle comes first on the argument stack, each argument in a slot of its own after it; a
// ByteArray's count comes from a by-value long [in] argument of the same procedure.
bool CheckSlots(Procedure* procedure) {
    if (procedure->handleOffset != 0) return false;
    for (const Param& param : procedure->params) {
        if (param.stackOffset % 8 != 0 || param.stackOffset == 0 || param.stackOffset + 8 > procedure->stackSize) {
            return false;
        }
        if (param.type != ParamType::ByteArray) continue;
        auto count = std::find_if(procedure->params.begin(), procedure->params.end(), [&](const Param& other) {
            return other.stackOffset == param.countOffset && other.type == ParamType::Long && other.byValue &&
                   other.in && !other.isReturn;
        });
        if (count == procedure->params.end()) return false;
    }
    return true;
}

// Attributes shared by both syntaxes: direction, return and pipes (not interpreted).
bool ReadDirection(uint16_t attributes, Param* param) {
    if (attributes & kAttrPipe) return false;
    param->in = attributes & kAttrIn;
    param->out = attributes & kAttrOut;
    param->isReturn = attributes & kAttrReturn;
    if (param->isReturn) return param->out && !param->in;
    return param->in || param->out;
}

// The pointee of a reference parameter in the NDR 2.0 type string.
bool DescribeNdr20Type(const uint8_t* type, bool newCorrelation, Param* param) {
    if (type[0] == kFcCWstring && type[1] == kFcPad) {
        param->type = ParamType::WideString;
        return true;
    }
    if (type[0] == kFcCarray) {
        const uint16_t elementSize = Word(type + 2);
        const uint8_t* correlation = type + 4;
        const uint8_t correlationType = correlation[0];
        const uint8_t op = correlation[1];
        if (elementSize != 1 || correlationType != (kTopLevelConformance | kFcLong) || op != 0) return false;
        param->type = ParamType::ByteArray;
        param->countOffset = Word(correlation + 2);
        const uint8_t* element = correlation + (newCorrelation ? 6 : 4);
        return IsByteElement(element[0]) && element[1] == kFcEnd;
    }
    return false;
}

DWORD DescribeNdr20(const MIDL_SYNTAX_INFO* syntax, unsigned opnum, Procedure* procedure) {
    if (!syntax->ProcString || !syntax->FmtStringOffset || !syntax->TypeString) return RPC_S_INTERNAL_ERROR;
    const uint8_t* p = syntax->ProcString + syntax->FmtStringOffset[opnum];
    const uint8_t handleType = p[0];
    const uint8_t oiFlags = p[1];
    p += 2;
    if (oiFlags & kOiHasRpcFlags) p += 4;
    const uint16_t procNum = Word(p);
    procedure->stackSize = Word(p + 2);
    p += 4;
    if (procNum != opnum || handleType != 0 || p[0] != kFcBindPrimitive) return RPC_S_INTERNAL_ERROR;
    procedure->handleOffset = Word(p + 2);
    p += 4;
    const uint8_t oi2Flags = p[4];
    const unsigned paramCount = p[5];
    p += 6;
    bool newCorrelation = false;
    if (oi2Flags & kOi2HasExtensions) {
        newCorrelation = p[1] & kExtNewCorrelationDescriptors;
        p += p[0];
    }
    procedure->params.clear();
    procedure->params.reserve(paramCount);
    for (unsigned i = 0; i < paramCount; ++i, p += 6) {
        const uint16_t attributes = Word(p);
        Param param;
        param.stackOffset = Word(p + 2);
        if (!ReadDirection(attributes, &param)) return RPC_S_INTERNAL_ERROR;
        if (attributes & kAttrBasetype) {
            if (p[4] != kFcLong) return RPC_S_INTERNAL_ERROR;
            param.type = ParamType::Long;
            param.byValue = !(attributes & kAttrSimpleRef);
        } else {
            const uint8_t* type = syntax->TypeString + Word(p + 4);
            if (!(attributes & kAttrSimpleRef)) {
                if (type[0] != kFcRp) return RPC_S_INTERNAL_ERROR;
                if (type[1] & kFcSimplePointer) {
                    if (type[2] != kFcLong) return RPC_S_INTERNAL_ERROR;
                    param.type = ParamType::Long;
                    procedure->params.push_back(param);
                    continue;
                }
                type = type + 2 + static_cast<int16_t>(Word(type + 2));
            }
            if (!DescribeNdr20Type(type, newCorrelation, &param)) return RPC_S_INTERNAL_ERROR;
        }
        if (param.isReturn && (param.type != ParamType::Long || !param.byValue)) return RPC_S_INTERNAL_ERROR;
        if (param.type == ParamType::WideString && param.out) return RPC_S_INTERNAL_ERROR;
        procedure->params.push_back(param);
    }
    return CheckSlots(procedure) ? RPC_S_OK : RPC_S_INTERNAL_ERROR;
}

bool DescribeNdr64Type(PNDR64_FORMAT format, Param* param) {
    const auto* fc = static_cast<const NDR64_FORMAT_CHAR*>(format);
    switch (*fc) {
    case FC64_INT32:
        param->type = ParamType::Long;
        return true;
    case FC64_CONF_WCHAR_STRING: {
        const auto* string = static_cast<const NDR64_CONFORMANT_STRING_FORMAT*>(format);
        param->type = ParamType::WideString;
        return string->Header.ElementSize == 2 && !string->Header.Flags.IsSized;
    }
    case FC64_CONF_ARRAY: {
        const auto* array = static_cast<const NDR64_CONF_ARRAY_HEADER_FORMAT*>(format);
        if (array->ElementSize != 1 || array->Flags.HasPointerInfo || !array->ConfDescriptor) return false;
        const auto* count = static_cast<const NDR64_EXPR_VAR*>(array->ConfDescriptor);
        if (count->ExprType != FC_EXPR_VAR || count->VarType != FC64_INT32) return false;
        if (array->Flags.HasElementInfo) {
            const auto* element = reinterpret_cast<const NDR64_ARRAY_ELEMENT_INFO*>(array + 1);
            const auto* elementType = static_cast<const NDR64_FORMAT_CHAR*>(element->Element);
            if (element->ElementMemSize != 1 || (*elementType != FC64_INT8 && *elementType != FC64_UINT8)) {
                return false;
            }
        }
        param->type = ParamType::ByteArray;
        param->countOffset = count->Offset;
        return true;
    }
    default:
        return false;
    }
}

DWORD DescribeNdr64(const MIDL_SYNTAX_INFO* syntax, unsigned opnum, Procedure* procedure) {
    if (!syntax->FmtStringOffset) return RPC_S_INTERNAL_ERROR;
    const auto* table = reinterpret_cast<const FormatInfoRef*>(syntax->FmtStringOffset);
    const auto* header = static_cast<const NDR64_PROC_FORMAT*>(table[opnum]);
    if (!header || (header->Flags & kNdr64HandleTypeMask) != 0) return RPC_S_INTERNAL_ERROR;
    if (header->ExtensionSize < sizeof(NDR64_BIND_AND_NOTIFY_EXTENSION)) return RPC_S_INTERNAL_ERROR;
    const auto* binding = reinterpret_cast<const NDR64_BIND_AND_NOTIFY_EXTENSION*>(header + 1);
    if (binding->Binding.HandleType != FC64_BIND_PRIMITIVE) return RPC_S_INTERNAL_ERROR;
    procedure->stackSize = header->StackSize;
    procedure->handleOffset = binding->Binding.StackOffset;
    size_t paramsAt = sizeof(NDR64_PROC_FORMAT) + header->ExtensionSize;
    paramsAt = (paramsAt + alignof(NDR64_PARAM_FORMAT) - 1) & ~(alignof(NDR64_PARAM_FORMAT) - 1);
    const auto* params =
        reinterpret_cast<const NDR64_PARAM_FORMAT*>(reinterpret_cast<const uint8_t*>(header) + paramsAt);
    procedure->params.clear();
    procedure->params.reserve(header->NumberOfParams);
    for (unsigned i = 0; i < header->NumberOfParams; ++i) {
        const uint16_t attributes = ParamFlagsValue(params[i].Attributes);
        Param param;
        param.stackOffset = params[i].StackOffset;
        if (!ReadDirection(attributes, &param) || !params[i].Type) return RPC_S_INTERNAL_ERROR;
        if (!DescribeNdr64Type(params[i].Type, &param)) return RPC_S_INTERNAL_ERROR;
        const bool byValue = attributes & kAttrByValue;
        const bool simpleRef = attributes & kAttrSimpleRef;
        if (byValue == simpleRef) return RPC_S_INTERNAL_ERROR;
        if (((attributes & kAttrBasetype) != 0) != (param.type == ParamType::Long)) return RPC_S_INTERNAL_ERROR;
        param.byValue = byValue;
        if (param.byValue && param.type != ParamType::Long) return RPC_S_INTERNAL_ERROR;
        if (param.isReturn && !param.byValue) return RPC_S_INTERNAL_ERROR;
        if (param.type == ParamType::WideString && param.out) return RPC_S_INTERNAL_ERROR;
        procedure->params.push_back(param);
    }
    return CheckSlots(procedure) ? RPC_S_OK : RPC_S_INTERNAL_ERROR;
}

// Wire rules of the syntax in use: counts are 32 bits in NDR 2.0, 64 bits (8-byte aligned) in NDR64.
struct Rules {
    explicit Rules(rpc::TransferSyntax syntax) : wide(syntax == rpc::TransferSyntax::Ndr64) {}
    bool wide;
    size_t CountSize() const { return wide ? 8 : 4; }
};

class Writer {
public:
    // Room for the fixed-size values of any procedure here; arrays and strings reserve their own. With
    // `borrowed`, large arrays and strings are listed there instead of copied.
    explicit Writer(std::vector<uint8_t>* out, std::vector<rpc::OutgoingStub::Borrowed>* borrowed = nullptr)
        : out_(out), borrowed_(borrowed) {
        out_->clear();
        out_->reserve(kSmallStubSize);
        if (borrowed_) borrowed_->clear();
    }
    // Alignment counts from the start of the stub data, borrowed bytes included.
    void Align(size_t n) {
        const size_t at = out_->size() + borrowedSize_;
        out_->resize(out_->size() + (n - at % n) % n, 0);
    }
    void Long(int32_t value) {
        Align(4);
        Put(static_cast<uint32_t>(value), 4);
    }
    void Count(const Rules& rules, uint64_t value) {
        Align(rules.CountSize());
        Put(value, rules.CountSize());
    }
    // The bytes, with room for what usually follows them: a long, or a return value.
    void Bytes(const void* data, size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        if (borrowed_ && size >= kBorrowedArraySize) {
            borrowed_->push_back({out_->size(), p, size});
            borrowedSize_ += size;
            return;
        }
        out_->reserve(out_->size() + size + 16);
        out_->insert(out_->end(), p, p + size);
    }

private:
    static constexpr size_t kSmallStubSize = 128;
    void Put(uint64_t value, size_t size) {
        uint8_t little[8];
        for (size_t i = 0; i < size; ++i) little[i] = static_cast<uint8_t>(value >> (8 * i));
        out_->insert(out_->end(), little, little + size);
    }
    std::vector<uint8_t>* out_;
    std::vector<rpc::OutgoingStub::Borrowed>* borrowed_;
    size_t borrowedSize_ = 0;
};

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Align(size_t n) {
        const size_t aligned = (at_ + n - 1) / n * n;
        if (aligned > size_) return false;
        at_ = aligned;
        return true;
    }
    bool Long(int32_t* value) {
        uint64_t raw;
        if (!Align(4) || !Get(4, &raw)) return false;
        *value = static_cast<int32_t>(static_cast<uint32_t>(raw));
        return true;
    }
    bool Count(const Rules& rules, uint64_t* value) { return Align(rules.CountSize()) && Get(rules.CountSize(), value); }
    // A view of the next `size` bytes, or null when fewer remain.
    const uint8_t* Bytes(uint64_t size) {
        if (size > size_ - at_) return nullptr;
        const uint8_t* p = data_ + at_;
        at_ += size;
        return p;
    }
    bool AtEnd() const { return at_ == size_; }

private:
    bool Get(size_t size, uint64_t* value) {
        if (size > size_ - at_) return false;
        *value = 0;
        for (size_t i = 0; i < size; ++i) *value |= static_cast<uint64_t>(data_[at_ + i]) << (8 * i);
        at_ += size;
        return true;
    }
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

template <typename T>
T* SlotPointer(const uint64_t* frame, uint32_t offset) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(frame[offset / 8]));
}

int32_t SlotLong(const uint64_t* frame, uint32_t offset) {
    return static_cast<int32_t>(static_cast<uint32_t>(frame[offset / 8]));
}

// Conformant varying string: maximum count, offset 0, actual count, then the units with their NUL.
void WriteWideString(Writer* writer, const Rules& rules, const WCHAR* text, size_t unitsWithNul) {
    writer->Count(rules, unitsWithNul);
    writer->Count(rules, 0);
    writer->Count(rules, unitsWithNul);
    writer->Bytes(text, unitsWithNul * sizeof(WCHAR));
}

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

const MIDL_SYNTAX_INFO* FindSyntaxInfo(const MIDL_STUBLESS_PROXY_INFO* info, rpc::TransferSyntax syntax) {
    if (!info || !info->pSyntaxInfo) return nullptr;
    const GUID& wanted = (syntax == rpc::TransferSyntax::Ndr64 ? rpc::kNdr64Syntax : rpc::kNdr20Syntax).uuid;
    for (ULONG_PTR i = 0; i < info->nCount; ++i) {
        if (SameGuid(info->pSyntaxInfo[i].TransferSyntax.SyntaxGUID, wanted)) return &info->pSyntaxInfo[i];
    }
    return nullptr;
}

DWORD DescribeProcedure(const MIDL_STUBLESS_PROXY_INFO* info, rpc::TransferSyntax syntax, unsigned opnum,
                        Procedure* procedure) {
    const MIDL_SYNTAX_INFO* syntaxInfo = FindSyntaxInfo(info, syntax);
    if (!syntaxInfo) return RPC_S_UNSUPPORTED_TRANS_SYN;
    return syntax == rpc::TransferSyntax::Ndr64 ? DescribeNdr64(syntaxInfo, opnum, procedure)
                                                : DescribeNdr20(syntaxInfo, opnum, procedure);
}

DWORD CheckRequest(const Procedure& procedure, const uint64_t* frame) {
    for (const Param& param : procedure.params) {
        if (!param.in || (param.type == ParamType::Long && param.byValue)) continue;
        if (!SlotPointer<const void>(frame, param.stackOffset)) return RPC_X_NULL_REF_POINTER;
        if (param.type == ParamType::ByteArray && SlotLong(frame, param.countOffset) < 0) return RPC_X_INVALID_BOUND;
    }
    return RPC_S_OK;
}

DWORD MarshalRequest(const Procedure& procedure, rpc::TransferSyntax syntax, const uint64_t* frame,
                     rpc::OutgoingStub* request) {
    const DWORD refused = CheckRequest(procedure, frame);
    if (refused != RPC_S_OK) return refused;
    const Rules rules(syntax);
    Writer writer(&request->bytes, &request->borrowed);
    for (const Param& param : procedure.params) {
        if (!param.in) continue;
        if (param.type == ParamType::Long) {
            writer.Long(param.byValue ? SlotLong(frame, param.stackOffset)
                                      : *SlotPointer<const int32_t>(frame, param.stackOffset));
        } else if (param.type == ParamType::WideString) {
            const auto* text = SlotPointer<const WCHAR>(frame, param.stackOffset);
            size_t units = 0;
            while (text[units] != 0) ++units;
            WriteWideString(&writer, rules, text, units + 1);
        } else {
            const int32_t count = SlotLong(frame, param.countOffset);
            writer.Count(rules, static_cast<uint64_t>(count));
            writer.Bytes(SlotPointer<const uint8_t>(frame, param.stackOffset), static_cast<size_t>(count));
        }
    }
    return RPC_S_OK;
}

DWORD UnmarshalResponse(const Procedure& procedure, rpc::TransferSyntax syntax, const uint64_t* frame,
                        const uint8_t* response, size_t size, int32_t* result) {
    const Rules rules(syntax);
    Reader reader(response, size);
    struct Received {
        const Param* param;
        int32_t number;
        const uint8_t* bytes;
    };
    std::vector<Received> received;
    received.reserve(procedure.params.size());
    int32_t returned = 0;
    for (const Param& param : procedure.params) {
        if (!param.out) continue;
        Received item{&param, 0, nullptr};
        if (param.type == ParamType::Long) {
            if (!reader.Long(&item.number)) return RPC_X_BAD_STUB_DATA;
        } else {
            uint64_t count;
            const int32_t sent = SlotLong(frame, param.countOffset);
            if (!reader.Count(rules, &count) || sent < 0 || count != static_cast<uint64_t>(sent)) {
                return RPC_X_BAD_STUB_DATA;
            }
            item.bytes = reader.Bytes(count);
            if (!item.bytes) return RPC_X_BAD_STUB_DATA;
        }
        if (param.isReturn) {
            returned = item.number;
        } else {
            received.push_back(item);
        }
    }
    if (!reader.AtEnd()) return RPC_X_BAD_STUB_DATA;
    for (const Received& item : received) {
        if (item.param->type == ParamType::Long) {
            *SlotPointer<int32_t>(frame, item.param->stackOffset) = item.number;
        } else {
            memcpy(SlotPointer<uint8_t>(frame, item.param->stackOffset), item.bytes,
                   static_cast<size_t>(SlotLong(frame, item.param->countOffset)));
        }
    }
    *result = returned;
    return RPC_S_OK;
}

DWORD UnmarshalRequest(const Procedure& procedure, rpc::TransferSyntax syntax, uint8_t* request, size_t size,
                       std::vector<RpcValue>* inValues) {
    const Rules rules(syntax);
    Reader reader(request, size);
    inValues->clear();
    inValues->reserve(procedure.params.size());
    for (const Param& param : procedure.params) {
        if (!param.in) continue;
        RpcValue value;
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
            const uint8_t* units = reader.Bytes(actual * sizeof(WCHAR));
            if (!units) return RPC_X_BAD_STUB_DATA;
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
            if (!ArrayCount(procedure, param, *inValues, &expected) || !reader.Count(rules, &count) ||
                count != static_cast<uint64_t>(expected)) {
                return RPC_X_BAD_STUB_DATA;
            }
            const uint8_t* bytes = reader.Bytes(count);
            if (!bytes) return RPC_X_BAD_STUB_DATA;
            value.kind = RpcValue::Kind::ByteArray;
            // Left where the request lies, for the procedure to work on in place.
            value.bytes = RpcBytes::View(request + (bytes - request), static_cast<size_t>(count));
        }
        inValues->push_back(std::move(value));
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

}  // namespace pal::ndr
