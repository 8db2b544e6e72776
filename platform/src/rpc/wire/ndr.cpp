// The NDR engine: reads procedure descriptions from NDR 2.0 format strings and NDR64 procedure records, and
// marshals the client's requests and unmarshals their responses by them.
#include "rpc/wire/ndr.h"

#include <string.h>

#include <algorithm>

#include "internal.h"
#include "rpc/wire/ndr_stream.h"

namespace pal::rpc::ndr {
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
    // Read twice: first checked whole, so that a response refused part way leaves the caller's memory as it was,
    // then written back.
    for (const bool writing : {false, true}) {
        Reader reader(response, size);
        for (const Param& param : procedure.params) {
            if (!param.out) continue;
            if (param.type == ParamType::Long) {
                int32_t number = 0;
                if (!reader.Long(&number)) return RPC_X_BAD_STUB_DATA;
                if (!writing) continue;
                if (param.isReturn) {
                    *result = number;
                } else {
                    *SlotPointer<int32_t>(frame, param.stackOffset) = number;
                }
            } else {
                uint64_t count;
                const uint8_t* bytes = nullptr;
                const int32_t sent = SlotLong(frame, param.countOffset);
                if (!reader.Count(rules, &count) || sent < 0 || count != static_cast<uint64_t>(sent) ||
                    !reader.Bytes(count, &bytes)) {
                    return RPC_X_BAD_STUB_DATA;
                }
                if (writing) memcpy(SlotPointer<uint8_t>(frame, param.stackOffset), bytes, static_cast<size_t>(count));
            }
        }
        if (!reader.AtEnd()) return RPC_X_BAD_STUB_DATA;
    }
    return RPC_S_OK;
}

}  // namespace pal::rpc::ndr
