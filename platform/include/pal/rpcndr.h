// The stub data of the stubless RPC client call: interface identity, stub descriptor, proxy information and the
// per-syntax format data that NdrClientCall3 interprets.
#pragma once

#include "pal/ndr64types.h"
#include "pal/rpc.h"

#define RPC_VAR_ENTRY
#define __RPC_USER
#define __RPC_API

#define RPCFLG_HAS_MULTI_SYNTAXES 0x02000000u

#ifndef RPC_S_INTERNAL_ERROR
#define RPC_S_INTERNAL_ERROR 1766L
#endif

typedef const unsigned char* PFORMAT_STRING;

typedef struct _RPC_VERSION {
    unsigned short MajorVersion;
    unsigned short MinorVersion;
} RPC_VERSION;

typedef struct _RPC_SYNTAX_IDENTIFIER {
    GUID SyntaxGUID;
    RPC_VERSION SyntaxVersion;
} RPC_SYNTAX_IDENTIFIER, *PRPC_SYNTAX_IDENTIFIER;

struct _RPC_MESSAGE;
typedef void(__RPC_API* RPC_DISPATCH_FUNCTION)(struct _RPC_MESSAGE* Message);

typedef struct _RPC_DISPATCH_TABLE {
    unsigned int DispatchTableCount;
    RPC_DISPATCH_FUNCTION* DispatchTable;
    LONG_PTR Reserved;
} RPC_DISPATCH_TABLE, *PRPC_DISPATCH_TABLE;

typedef struct _RPC_PROTSEQ_ENDPOINT {
    unsigned char* RpcProtocolSequence;
    unsigned char* Endpoint;
} RPC_PROTSEQ_ENDPOINT, *PRPC_PROTSEQ_ENDPOINT;

typedef struct _RPC_CLIENT_INTERFACE {
    unsigned int Length;
    RPC_SYNTAX_IDENTIFIER InterfaceId;
    RPC_SYNTAX_IDENTIFIER TransferSyntax;
    PRPC_DISPATCH_TABLE DispatchTable;
    unsigned int RpcProtseqEndpointCount;
    PRPC_PROTSEQ_ENDPOINT RpcProtseqEndpoint;
    ULONG_PTR Reserved;
    void const* InterpreterInfo;
    unsigned int Flags;
} RPC_CLIENT_INTERFACE, *PRPC_CLIENT_INTERFACE;

// Routine tables the stub descriptor can name; this layer uses none of them, so they stay opaque.
struct _MIDL_STUB_MESSAGE;
struct _GENERIC_BINDING_INFO;
struct _GENERIC_BINDING_ROUTINE_PAIR;
struct _XMIT_ROUTINE_QUINTUPLE;
struct _MALLOC_FREE_STRUCT;
struct _COMM_FAULT_OFFSETS;
struct _USER_MARSHAL_ROUTINE_QUADRUPLE;
struct _NDR_CS_ROUTINES;
struct _NDR_EXPR_DESC;
struct _MIDL_INTERFACE_METHOD_PROPERTIES;
typedef struct _GENERIC_BINDING_INFO* PGENERIC_BINDING_INFO;
typedef struct _GENERIC_BINDING_ROUTINE_PAIR GENERIC_BINDING_ROUTINE_PAIR;
typedef struct _XMIT_ROUTINE_QUINTUPLE XMIT_ROUTINE_QUINTUPLE;
typedef struct _MALLOC_FREE_STRUCT MALLOC_FREE_STRUCT;
typedef struct _COMM_FAULT_OFFSETS COMM_FAULT_OFFSETS;
typedef struct _USER_MARSHAL_ROUTINE_QUADRUPLE USER_MARSHAL_ROUTINE_QUADRUPLE;
typedef struct _NDR_CS_ROUTINES NDR_CS_ROUTINES;
typedef struct _NDR_EXPR_DESC NDR_EXPR_DESC;
typedef struct _MIDL_INTERFACE_METHOD_PROPERTIES MIDL_INTERFACE_METHOD_PROPERTIES;
typedef void(__RPC_USER* NDR_RUNDOWN)(void* context);
typedef void(__RPC_USER* NDR_NOTIFY_ROUTINE)(void);
typedef void(__RPC_USER* EXPR_EVAL)(struct _MIDL_STUB_MESSAGE*);

typedef struct _MIDL_STUB_DESC {
    void* RpcInterfaceInformation;
    void*(__RPC_API* pfnAllocate)(size_t);
    void(__RPC_API* pfnFree)(void*);
    union {
        handle_t* pAutoHandle;
        handle_t* pPrimitiveHandle;
        PGENERIC_BINDING_INFO pGenericBindingInfo;
    } IMPLICIT_HANDLE_INFO;
    const NDR_RUNDOWN* apfnNdrRundownRoutines;
    const GENERIC_BINDING_ROUTINE_PAIR* aGenericBindingRoutinePairs;
    const EXPR_EVAL* apfnExprEval;
    const XMIT_ROUTINE_QUINTUPLE* aXmitQuintuple;
    const unsigned char* pFormatTypes;
    int fCheckBounds;
    unsigned long Version;
    MALLOC_FREE_STRUCT* pMallocFreeStruct;
    long MIDLVersion;
    const COMM_FAULT_OFFSETS* CommFaultOffsets;
    const USER_MARSHAL_ROUTINE_QUADRUPLE* aUserMarshalQuadruple;
    const NDR_NOTIFY_ROUTINE* NotifyRoutineTable;
    ULONG_PTR mFlags;
    const NDR_CS_ROUTINES* CsRoutineTables;
    void* ProxyServerInfo;
    const NDR_EXPR_DESC* pExprInfo;
} MIDL_STUB_DESC, *PMIDL_STUB_DESC;

// One transfer syntax's format data: for NDR 2.0 the procedure string, offsets and type string; for NDR64
// FmtStringOffset points to the table of procedure records, one per operation.
typedef struct _MIDL_SYNTAX_INFO {
    RPC_SYNTAX_IDENTIFIER TransferSyntax;
    RPC_DISPATCH_TABLE* DispatchTable;
    PFORMAT_STRING ProcString;
    const unsigned short* FmtStringOffset;
    PFORMAT_STRING TypeString;
    const void* aUserMarshalQuadruple;
    const MIDL_INTERFACE_METHOD_PROPERTIES* pMethodProperties;
    ULONG_PTR pReserved2;
} MIDL_SYNTAX_INFO, *PMIDL_SYNTAX_INFO;

typedef struct _MIDL_STUBLESS_PROXY_INFO {
    const MIDL_STUB_DESC* pStubDesc;
    PFORMAT_STRING ProcFormatString;
    const unsigned short* FormatStringOffset;
    PRPC_SYNTAX_IDENTIFIER pTransferSyntax;
    ULONG_PTR nCount;
    PMIDL_SYNTAX_INFO pSyntaxInfo;
} MIDL_STUBLESS_PROXY_INFO, *PMIDL_STUBLESS_PROXY_INFO;

typedef union _CLIENT_CALL_RETURN {
    void* Pointer;
    LONG_PTR Simple;
} CLIENT_CALL_RETURN;

PAL_BEGIN_C
// Marshals the call of procedure `nProcNum` from the arguments that follow (the binding handle, then the
// procedure's arguments), sends it and unmarshals the response; failures are raised as structured exceptions.
WINBASEAPI CLIENT_CALL_RETURN RPC_VAR_ENTRY NdrClientCall3(MIDL_STUBLESS_PROXY_INFO* pProxyInfo, ULONG nProcNum,
                                                           void* pReturnValue, ...);
PAL_END_C
