// The interface's stub data, byte for byte and field for field against the interface's published tables.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "AgentRpcInterface.h"

namespace {

const GUID kInterfaceGuid = {0xecb990b6, 0x9e54, 0x4345, {0x92, 0xd2, 0x2d, 0x02, 0x4d, 0xda, 0x66, 0x6c}};
const GUID kNdr20 = {0x8a885d04, 0x1ceb, 0x11c9, {0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60}};
const GUID kNdr64 = {0x71710533, 0xbeba, 0x4937, {0x83, 0x19, 0xb5, 0xdb, 0xef, 0x9c, 0xcc, 0x36}};

bool SameGuid(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

const std::vector<uint8_t> kProcedures[] = {
    {0x00, 0x48, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x32, 0x00, 0x00, 0x00, 0x24, 0x00,
     0x24, 0x00, 0x44, 0x03, 0x0a, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x48, 0x00,
     0x08, 0x00, 0x08, 0x00, 0x58, 0x01, 0x10, 0x00, 0x08, 0x00, 0x70, 0x00, 0x18, 0x00, 0x08, 0x00},
    {0x00, 0x48, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x18, 0x00, 0x32, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08,
     0x00, 0x46, 0x02, 0x0a, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0b, 0x01, 0x08, 0x00,
     0x08, 0x00, 0x70, 0x00, 0x10, 0x00, 0x08, 0x00},
    {0x00, 0x48, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x28, 0x00, 0x32, 0x00, 0x00, 0x00, 0x10, 0x00, 0x08, 0x00,
     0x47, 0x04, 0x0a, 0x07, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x48, 0x00, 0x08, 0x00, 0x08, 0x00,
     0x48, 0x00, 0x10, 0x00, 0x08, 0x00, 0x1b, 0x01, 0x18, 0x00, 0x0e, 0x00, 0x70, 0x00, 0x20, 0x00, 0x08, 0x00},
};

const std::vector<uint8_t> kTypes = {0x00, 0x00, 0x11, 0x08, 0x08, 0x5c, 0x11, 0x08, 0x25, 0x5c, 0x11, 0x00, 0x02, 0x00,
                                     0x1b, 0x00, 0x01, 0x00, 0x28, 0x00, 0x10, 0x00, 0x01, 0x00, 0x01, 0x5b, 0x00};

TEST(StubData, InterfaceIdentity) {
    const RPC_CLIENT_INTERFACE& rpcInterface = AgentRpcInterface_ClientInterface;
    EXPECT_EQ(rpcInterface.Length, sizeof(RPC_CLIENT_INTERFACE));
    EXPECT_TRUE(SameGuid(rpcInterface.InterfaceId.SyntaxGUID, kInterfaceGuid));
    EXPECT_EQ(rpcInterface.InterfaceId.SyntaxVersion.MajorVersion, 1);
    EXPECT_EQ(rpcInterface.InterfaceId.SyntaxVersion.MinorVersion, 0);
    EXPECT_TRUE(SameGuid(rpcInterface.TransferSyntax.SyntaxGUID, kNdr20));
    EXPECT_EQ(rpcInterface.TransferSyntax.SyntaxVersion.MajorVersion, 2);
    EXPECT_EQ(rpcInterface.TransferSyntax.SyntaxVersion.MinorVersion, 0);
    EXPECT_EQ(rpcInterface.DispatchTable, nullptr);
    EXPECT_EQ(rpcInterface.RpcProtseqEndpointCount, 0u);
    EXPECT_EQ(rpcInterface.RpcProtseqEndpoint, nullptr);
    EXPECT_EQ(rpcInterface.Reserved, 0u);
    EXPECT_EQ(rpcInterface.InterpreterInfo, &AgentRpcInterface_ProxyInfo);
    EXPECT_EQ(rpcInterface.Flags, 0x02000000u);
}

TEST(StubData, StubDescriptor) {
    const MIDL_STUB_DESC& desc = AgentRpcInterface_StubDesc;
    EXPECT_EQ(desc.RpcInterfaceInformation, &AgentRpcInterface_ClientInterface);
    // Malloc and free semantics: a block from one is released by the other.
    ASSERT_NE(desc.pfnAllocate, nullptr);
    ASSERT_NE(desc.pfnFree, nullptr);
    void* block = desc.pfnAllocate(64);
    ASSERT_NE(block, nullptr);
    memset(block, 0xab, 64);
    desc.pfnFree(block);
    EXPECT_EQ(desc.IMPLICIT_HANDLE_INFO.pAutoHandle, nullptr);
    EXPECT_EQ(desc.apfnNdrRundownRoutines, nullptr);
    EXPECT_EQ(desc.aGenericBindingRoutinePairs, nullptr);
    EXPECT_EQ(desc.apfnExprEval, nullptr);
    EXPECT_EQ(desc.aXmitQuintuple, nullptr);
    ASSERT_NE(desc.pFormatTypes, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(desc.pFormatTypes, desc.pFormatTypes + kTypes.size()), kTypes);
    EXPECT_EQ(desc.fCheckBounds, 1);
    EXPECT_EQ(desc.Version, 0x60001u);
    EXPECT_EQ(desc.pMallocFreeStruct, nullptr);
    EXPECT_EQ(desc.CommFaultOffsets, nullptr);
    EXPECT_EQ(desc.aUserMarshalQuadruple, nullptr);
    EXPECT_EQ(desc.NotifyRoutineTable, nullptr);
    EXPECT_EQ(desc.mFlags, 0x2000001u);
    EXPECT_EQ(desc.CsRoutineTables, nullptr);
    EXPECT_EQ(desc.ProxyServerInfo, &AgentRpcInterface_ProxyInfo);
    EXPECT_EQ(desc.pExprInfo, nullptr);
}

TEST(StubData, ProxyInformationAndNdrFormatStrings) {
    const MIDL_STUBLESS_PROXY_INFO& info = AgentRpcInterface_ProxyInfo;
    EXPECT_EQ(info.pStubDesc, &AgentRpcInterface_StubDesc);
    ASSERT_NE(info.pTransferSyntax, nullptr);
    EXPECT_TRUE(SameGuid(info.pTransferSyntax->SyntaxGUID, kNdr20));
    EXPECT_EQ(info.pTransferSyntax->SyntaxVersion.MajorVersion, 2);
    ASSERT_EQ(info.nCount, 2u);
    const MIDL_SYNTAX_INFO& ndr = info.pSyntaxInfo[0];
    EXPECT_TRUE(SameGuid(ndr.TransferSyntax.SyntaxGUID, kNdr20));
    EXPECT_EQ(ndr.TransferSyntax.SyntaxVersion.MajorVersion, 2);
    EXPECT_EQ(ndr.TransferSyntax.SyntaxVersion.MinorVersion, 0);
    EXPECT_EQ(ndr.DispatchTable, nullptr);
    EXPECT_EQ(ndr.ProcString, info.ProcFormatString);
    EXPECT_EQ(ndr.FmtStringOffset, info.FormatStringOffset);
    EXPECT_EQ(ndr.TypeString, AgentRpcInterface_StubDesc.pFormatTypes);

    const unsigned short expectedOffsets[] = {0, 48, 90};
    std::vector<uint8_t> whole;
    for (int opnum = 0; opnum < 3; ++opnum) {
        SCOPED_TRACE(opnum);
        EXPECT_EQ(info.FormatStringOffset[opnum], expectedOffsets[opnum]);
        EXPECT_EQ(static_cast<size_t>(expectedOffsets[opnum]), whole.size());
        whole.insert(whole.end(), kProcedures[opnum].begin(), kProcedures[opnum].end());
    }
    whole.push_back(0x00);  // one 00 byte ends the string
    EXPECT_EQ(whole.size(), 145u);
    EXPECT_EQ(std::vector<uint8_t>(info.ProcFormatString, info.ProcFormatString + whole.size()), whole);
}

struct ExpectedParam {
    uint16_t attributes;
    uint32_t stackOffset;
    enum { Int32, WideString, ByteArray } type;
};

struct ExpectedProcedure {
    uint32_t flags;
    uint32_t stackSize;
    uint32_t clientBuffer;
    uint32_t serverBuffer;
    std::vector<ExpectedParam> params;
};

const ExpectedProcedure kNdr64Procedures[] = {
    {0x01080040, 0x20, 40, 40,
     {{0x00c8, 0x08, ExpectedParam::Int32}, {0x0158, 0x10, ExpectedParam::Int32}, {0x00f0, 0x18, ExpectedParam::Int32}}},
    {0x010c0040, 0x18, 0, 8, {{0x010b, 0x08, ExpectedParam::WideString}, {0x00f0, 0x10, ExpectedParam::Int32}}},
    {0x016e0040, 0x28, 16, 8,
     {{0x00c8, 0x08, ExpectedParam::Int32},
      {0x00c8, 0x10, ExpectedParam::Int32},
      {0x011b, 0x18, ExpectedParam::ByteArray},
      {0x00f0, 0x20, ExpectedParam::Int32}}},
};

template <typename T>
T Raw(const void* p) {
    T value;
    memcpy(&value, p, sizeof(value));
    return value;
}

TEST(StubData, Ndr64ProcedureRecords) {
    const MIDL_SYNTAX_INFO& ndr64 = AgentRpcInterface_ProxyInfo.pSyntaxInfo[1];
    EXPECT_TRUE(SameGuid(ndr64.TransferSyntax.SyntaxGUID, kNdr64));
    EXPECT_EQ(ndr64.TransferSyntax.SyntaxVersion.MajorVersion, 1);
    EXPECT_EQ(ndr64.TransferSyntax.SyntaxVersion.MinorVersion, 0);
    EXPECT_EQ(ndr64.DispatchTable, nullptr);
    EXPECT_EQ(ndr64.ProcString, nullptr);
    EXPECT_EQ(ndr64.TypeString, nullptr);
    const auto* table = reinterpret_cast<const FormatInfoRef*>(ndr64.FmtStringOffset);
    ASSERT_NE(table, nullptr);
    for (int opnum = 0; opnum < 3; ++opnum) {
        SCOPED_TRACE(opnum);
        const ExpectedProcedure& expected = kNdr64Procedures[opnum];
        const auto* header = static_cast<const NDR64_PROC_FORMAT*>(table[opnum]);
        EXPECT_EQ(header->Flags, expected.flags);
        EXPECT_EQ(header->StackSize, expected.stackSize);
        EXPECT_EQ(header->ConstantClientBufferSize, expected.clientBuffer);
        EXPECT_EQ(header->ConstantServerBufferSize, expected.serverBuffer);
        EXPECT_EQ(header->RpcFlags, 0);
        EXPECT_EQ(header->FloatDoubleMask, 0);
        EXPECT_EQ(header->NumberOfParams, expected.params.size());
        ASSERT_EQ(header->ExtensionSize, sizeof(NDR64_BIND_AND_NOTIFY_EXTENSION));
        const auto* binding = reinterpret_cast<const NDR64_BIND_AND_NOTIFY_EXTENSION*>(header + 1);
        EXPECT_EQ(binding->Binding.HandleType, 0x72);
        EXPECT_EQ(binding->Binding.Flags, 0);
        EXPECT_EQ(binding->Binding.StackOffset, 0);
        EXPECT_EQ(binding->Binding.RoutineIndex, 0);
        EXPECT_EQ(binding->Binding.Ordinal, 0);
        EXPECT_EQ(binding->NotifyIndex, 0);
        const auto* params = reinterpret_cast<const NDR64_PARAM_FORMAT*>(binding + 1);
        for (size_t i = 0; i < expected.params.size(); ++i) {
            SCOPED_TRACE(i);
            const ExpectedParam& param = expected.params[i];
            EXPECT_EQ(Raw<uint16_t>(&params[i].Attributes), param.attributes);
            EXPECT_EQ(params[i].Reserved, 0);
            EXPECT_EQ(params[i].StackOffset, param.stackOffset);
            const auto* type = static_cast<const uint8_t*>(params[i].Type);
            ASSERT_NE(type, nullptr);
            switch (param.type) {
            case ExpectedParam::Int32:
                EXPECT_EQ(type[0], 0x05);
                break;
            case ExpectedParam::WideString: {
                const auto* string = static_cast<const NDR64_CONFORMANT_STRING_FORMAT*>(params[i].Type);
                EXPECT_EQ(string->Header.FormatCode, 0x64);
                EXPECT_EQ(Raw<uint8_t>(&string->Header.Flags), 0);
                EXPECT_EQ(string->Header.ElementSize, 2);
                break;
            }
            case ExpectedParam::ByteArray: {
                const auto* array = static_cast<const NDR64_CONF_ARRAY_HEADER_FORMAT*>(params[i].Type);
                EXPECT_EQ(array->FormatCode, 0x41);
                EXPECT_EQ(array->Alignment, 0);  // alignment 1, stored less one
                EXPECT_EQ(Raw<uint8_t>(&array->Flags), 0x02);  // element information follows
                EXPECT_EQ(array->Reserved, 0);
                EXPECT_EQ(array->ElementSize, 1u);
                const auto* count = static_cast<const NDR64_EXPR_VAR*>(array->ConfDescriptor);
                ASSERT_NE(count, nullptr);
                EXPECT_EQ(count->ExprType, 0x03);  // a variable: an argument on the stack
                EXPECT_EQ(count->VarType, 0x05);
                EXPECT_EQ(count->Reserved, 0);
                EXPECT_EQ(count->Offset, 0x10u);
                const auto* element = reinterpret_cast<const NDR64_ARRAY_ELEMENT_INFO*>(array + 1);
                EXPECT_EQ(element->ElementMemSize, 1u);
                EXPECT_EQ(*static_cast<const uint8_t*>(element->Element), 0x02);
                break;
            }
            }
        }
    }
}

}  // namespace
