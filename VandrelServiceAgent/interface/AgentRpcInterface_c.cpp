// Client stub data of the service's RPC interface, kept by hand: identity, stub descriptor, proxy information,
// and the NDR procedure and type format strings and the NDR64 procedure records, which the server stub data
// share.
#include "AgentRpcInterface.h"

#include <stdint.h>

// NDR 2.0 procedure format string. Per procedure: header (handle type, flags, RPC flags, opnum, stack size),
// explicit primitive handle in slot 0, constant buffer sizes and interpreter flags with the parameter count,
// the 10-byte extension, then one group per parameter: attributes, slot offset, base type or type offset.
const unsigned char AgentRpcInterface_ProcFormatString[] = {
    // Opnum 0: RpcGetNBDeviceStatus(binding, deviceCode, deviceStatus)
    0x00, 0x48, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00,
    0x32, 0x00, 0x00, 0x00,
    0x24, 0x00, 0x24, 0x00, 0x44, 0x03,
    0x0a, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x48, 0x00, 0x08, 0x00, 0x08, 0x00,  // deviceCode: in, base type, FC_LONG
    0x58, 0x01, 0x10, 0x00, 0x08, 0x00,  // deviceStatus: in, out, base type, simple reference, FC_LONG
    0x70, 0x00, 0x18, 0x00, 0x08, 0x00,  // result: out, return, base type, FC_LONG
    // Opnum 1: RpcDeviceIdExist(binding, deviceId)
    0x00, 0x48, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x18, 0x00,
    0x32, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x08, 0x00, 0x46, 0x02,
    0x0a, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x0b, 0x01, 0x08, 0x00, 0x08, 0x00,  // deviceId: must size, must free, in, simple reference, type 8
    0x70, 0x00, 0x10, 0x00, 0x08, 0x00,  // result
    // Opnum 2: RpcAgentRequest(binding, requestCode, bufferSize, buffer)
    0x00, 0x48, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x28, 0x00,
    0x32, 0x00, 0x00, 0x00,
    0x10, 0x00, 0x08, 0x00, 0x47, 0x04,
    0x0a, 0x07, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x48, 0x00, 0x08, 0x00, 0x08, 0x00,  // requestCode
    0x48, 0x00, 0x10, 0x00, 0x08, 0x00,  // bufferSize
    0x1b, 0x01, 0x18, 0x00, 0x0e, 0x00,  // buffer: must size, must free, in, out, simple reference, type 14
    0x70, 0x00, 0x20, 0x00, 0x08, 0x00,  // result
    0x00,
};

const unsigned short AgentRpcInterface_ProcFormatOffsets[AGENT_RPC_PROCEDURE_COUNT] = {0, 48, 90};

// NDR 2.0 type format string.
const unsigned char AgentRpcInterface_TypeFormatString[] = {
    0x00, 0x00,
    0x11, 0x08, 0x08, 0x5c,  // 2: FC_RP simple pointer to FC_LONG
    0x11, 0x08, 0x25, 0x5c,  // 6: FC_RP simple pointer to the conformant wide string at 8
    0x11, 0x00, 0x02, 0x00,  // 10: FC_RP to the array at 14
    // 14: FC_CARRAY, alignment 1, element size 1, counted by the long argument in slot 0x10 (early); FC_BYTE
    0x1b, 0x00, 0x01, 0x00, 0x28, 0x00, 0x10, 0x00, 0x01, 0x00, 0x01, 0x5b,
    0x00,
};

namespace {

// NDR64 type records.
const NDR64_FORMAT_CHAR kNdr64Int32 = 0x05;  // FC64_INT32
const NDR64_FORMAT_CHAR kNdr64Int8 = 0x02;   // FC64_INT8

const NDR64_CONFORMANT_STRING_FORMAT kNdr64WideString = {
    {0x64 /* FC64_CONF_WCHAR_STRING */, {}, 2},
};

// The count of `buffer`: the FC64_INT32 argument in slot 0x10 (bufferSize).
const NDR64_EXPR_VAR kNdr64BufferSizeExpr = {0x03 /* FC_EXPR_VAR */, 0x05 /* FC64_INT32 */, 0, 0x10};

constexpr NDR64_ARRAY_FLAGS kHasElementInfo = {0, 1, 0, 0, 0, 0, 0, 0};

struct Ndr64ByteArrayFormat {
    NDR64_CONF_ARRAY_HEADER_FORMAT header;
    NDR64_ARRAY_ELEMENT_INFO element;
};

const Ndr64ByteArrayFormat kNdr64ByteArray = {
    {0x41 /* FC64_CONF_ARRAY */, 0 /* alignment 1 */, kHasElementInfo, 0, 1, &kNdr64BufferSizeExpr},
    {1, &kNdr64Int8},
};

// NDR64 parameter attributes, lowest bit first: must size, must free, pipe, in, out, return, base type,
// by value, simple reference.
constexpr NDR64_PARAM_FLAGS kInLong = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr NDR64_PARAM_FLAGS kInOutLongRef = {0, 0, 0, 1, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};
constexpr NDR64_PARAM_FLAGS kInStringRef = {1, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
constexpr NDR64_PARAM_FLAGS kInOutArrayRef = {1, 1, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
constexpr NDR64_PARAM_FLAGS kReturnLong = {0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};

// The attributes as their 16-bit value, from the named bits, so both builds check the initialisers above.
constexpr unsigned ParamFlagsValue(const NDR64_PARAM_FLAGS& f) {
    return f.MustSize | f.MustFree << 1 | f.IsPipe << 2 | f.IsIn << 3 | f.IsOut << 4 | f.IsReturn << 5 |
           f.IsBasetype << 6 | f.IsByValue << 7 | f.IsSimpleRef << 8 | f.IsDontCallFreeInst << 9 |
           f.SaveForAsyncFinish << 10 | f.IsPartialIgnore << 11 | f.IsForceAllocate << 12 | f.Reserved << 13 |
           f.UseCache << 15;
}
static_assert(ParamFlagsValue(kInLong) == 0x00c8, "by-value long");
static_assert(ParamFlagsValue(kInOutLongRef) == 0x0158, "deviceStatus");
static_assert(ParamFlagsValue(kInStringRef) == 0x010b, "deviceId");
static_assert(ParamFlagsValue(kInOutArrayRef) == 0x011b, "buffer");
static_assert(ParamFlagsValue(kReturnLong) == 0x00f0, "result");
static_assert(kHasElementInfo.HasPointerInfo == 0 && kHasElementInfo.HasElementInfo == 1, "array flags");

// The explicit primitive handle in slot 0.
constexpr NDR64_BIND_AND_NOTIFY_EXTENSION kPrimitiveHandle = {{0x72 /* FC64_BIND_PRIMITIVE */, 0, 0, 0, 0}, 0};

template <int ParamCount>
struct Ndr64Procedure {
    NDR64_PROC_FORMAT header;
    NDR64_BIND_AND_NOTIFY_EXTENSION binding;
    NDR64_PARAM_FORMAT params[ParamCount];
};

const Ndr64Procedure<3> kNdr64GetNBDeviceStatus = {
    {0x01080040, 0x20, 40, 40, 0, 0, 3, sizeof(NDR64_BIND_AND_NOTIFY_EXTENSION)},
    kPrimitiveHandle,
    {
        {&kNdr64Int32, kInLong, 0, 0x08},        // deviceCode
        {&kNdr64Int32, kInOutLongRef, 0, 0x10},  // deviceStatus
        {&kNdr64Int32, kReturnLong, 0, 0x18},    // result
    },
};

const Ndr64Procedure<2> kNdr64DeviceIdExist = {
    {0x010c0040, 0x18, 0, 8, 0, 0, 2, sizeof(NDR64_BIND_AND_NOTIFY_EXTENSION)},
    kPrimitiveHandle,
    {
        {&kNdr64WideString, kInStringRef, 0, 0x08},  // deviceId
        {&kNdr64Int32, kReturnLong, 0, 0x10},        // result
    },
};

const Ndr64Procedure<4> kNdr64AgentRequest = {
    {0x016e0040, 0x28, 16, 8, 0, 0, 4, sizeof(NDR64_BIND_AND_NOTIFY_EXTENSION)},
    kPrimitiveHandle,
    {
        {&kNdr64Int32, kInLong, 0, 0x08},             // requestCode
        {&kNdr64Int32, kInLong, 0, 0x10},             // bufferSize
        {&kNdr64ByteArray, kInOutArrayRef, 0, 0x18},  // buffer
        {&kNdr64Int32, kReturnLong, 0, 0x20},         // result
    },
};

}  // namespace

const FormatInfoRef AgentRpcInterface_Ndr64ProcedureTable[AGENT_RPC_PROCEDURE_COUNT] = {
    &kNdr64GetNBDeviceStatus, &kNdr64DeviceIdExist, &kNdr64AgentRequest};

namespace {

RPC_SYNTAX_IDENTIFIER kPrimaryTransferSyntax = AGENT_NDR20_SYNTAX;

MIDL_SYNTAX_INFO kSyntaxInfo[] = {
    {AGENT_NDR20_SYNTAX, nullptr, AgentRpcInterface_ProcFormatString, AgentRpcInterface_ProcFormatOffsets,
     AgentRpcInterface_TypeFormatString, nullptr, {}, {}},
    {AGENT_NDR64_SYNTAX, nullptr, nullptr,
     reinterpret_cast<const unsigned short*>(AgentRpcInterface_Ndr64ProcedureTable), nullptr, nullptr, {}, {}},
};

}  // namespace

const RPC_CLIENT_INTERFACE AgentRpcInterface_ClientInterface = {
    sizeof(RPC_CLIENT_INTERFACE),
    AGENT_RPC_INTERFACE_ID,
    AGENT_NDR20_SYNTAX,
    nullptr,  // no dispatch table on the client side
    0,        // no endpoints: each binding names its own
    nullptr,
    0,
    &AgentRpcInterface_ProxyInfo,
    RPCFLG_HAS_MULTI_SYNTAXES,
};

const MIDL_STUB_DESC AgentRpcInterface_StubDesc =
    AgentRpcInterface_StubDescriptor(const_cast<RPC_CLIENT_INTERFACE*>(&AgentRpcInterface_ClientInterface),
                                     const_cast<MIDL_STUBLESS_PROXY_INFO*>(&AgentRpcInterface_ProxyInfo));

const MIDL_STUBLESS_PROXY_INFO AgentRpcInterface_ProxyInfo = {
    &AgentRpcInterface_StubDesc,
    AgentRpcInterface_ProcFormatString,
    AgentRpcInterface_ProcFormatOffsets,
    &kPrimaryTransferSyntax,
    2,
    kSyntaxInfo,
};
