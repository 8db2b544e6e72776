// NDR64 procedure and type format records, as the stubless client call reads them.
#pragma once

#include <stdint.h>

typedef uint8_t NDR64_UINT8;
typedef uint16_t NDR64_UINT16;
typedef uint32_t NDR64_UINT32;
typedef uint64_t NDR64_UINT64;
typedef int8_t NDR64_INT8;
typedef int16_t NDR64_INT16;
typedef int32_t NDR64_INT32;
typedef int64_t NDR64_INT64;

typedef NDR64_UINT8 NDR64_FORMAT_CHAR;
typedef NDR64_UINT8 NDR64_ALIGNMENT;
typedef const void* PNDR64_FORMAT;
typedef const void* FormatInfoRef;

// Format characters of the constructs the layer interprets.
#define FC64_UINT8 0x01
#define FC64_INT8 0x02
#define FC64_INT32 0x05
#define FC64_CONF_ARRAY 0x41
#define FC64_CONF_WCHAR_STRING 0x64
#define FC64_BIND_PRIMITIVE 0x72
#define FC_EXPR_VAR 0x03

typedef struct _NDR64_PROC_FORMAT {
    NDR64_UINT32 Flags;
    NDR64_UINT32 StackSize;
    NDR64_UINT32 ConstantClientBufferSize;
    NDR64_UINT32 ConstantServerBufferSize;
    NDR64_UINT16 RpcFlags;
    NDR64_UINT16 FloatDoubleMask;
    NDR64_UINT16 NumberOfParams;
    NDR64_UINT16 ExtensionSize;
} NDR64_PROC_FORMAT;

typedef struct _NDR64_BIND_CONTEXT {
    NDR64_FORMAT_CHAR HandleType;
    NDR64_UINT8 Flags;
    NDR64_UINT16 StackOffset;
    NDR64_UINT8 RoutineIndex;
    NDR64_UINT8 Ordinal;
} NDR64_BIND_CONTEXT;

typedef struct _NDR64_BIND_AND_NOTIFY_EXTENSION {
    NDR64_BIND_CONTEXT Binding;
    NDR64_UINT16 NotifyIndex;
} NDR64_BIND_AND_NOTIFY_EXTENSION;

// Parameter attributes, lowest bit first.
typedef struct _NDR64_PARAM_FLAGS {
    NDR64_UINT16 MustSize : 1;
    NDR64_UINT16 MustFree : 1;
    NDR64_UINT16 IsPipe : 1;
    NDR64_UINT16 IsIn : 1;
    NDR64_UINT16 IsOut : 1;
    NDR64_UINT16 IsReturn : 1;
    NDR64_UINT16 IsBasetype : 1;
    NDR64_UINT16 IsByValue : 1;
    NDR64_UINT16 IsSimpleRef : 1;
    NDR64_UINT16 IsDontCallFreeInst : 1;
    NDR64_UINT16 SaveForAsyncFinish : 1;
    NDR64_UINT16 IsPartialIgnore : 1;
    NDR64_UINT16 IsForceAllocate : 1;
    NDR64_UINT16 Reserved : 2;
    NDR64_UINT16 UseCache : 1;
} NDR64_PARAM_FLAGS;

typedef struct _NDR64_PARAM_FORMAT {
    PNDR64_FORMAT Type;
    NDR64_PARAM_FLAGS Attributes;
    NDR64_UINT16 Reserved;
    NDR64_UINT32 StackOffset;
} NDR64_PARAM_FORMAT;

typedef struct _NDR64_STRING_FLAGS {
    NDR64_UINT8 IsSized : 1;
    NDR64_UINT8 Reserved : 7;
} NDR64_STRING_FLAGS;

typedef struct _NDR64_STRING_HEADER_FORMAT {
    NDR64_FORMAT_CHAR FormatCode;
    NDR64_STRING_FLAGS Flags;
    NDR64_UINT16 ElementSize;
} NDR64_STRING_HEADER_FORMAT;

typedef struct _NDR64_CONFORMANT_STRING_FORMAT {
    NDR64_STRING_HEADER_FORMAT Header;
} NDR64_CONFORMANT_STRING_FORMAT;

typedef struct _NDR64_ARRAY_FLAGS {
    NDR64_UINT8 HasPointerInfo : 1;
    NDR64_UINT8 HasElementInfo : 1;
    NDR64_UINT8 IsMultiDimensional : 1;
    NDR64_UINT8 IsArrayofStrings : 1;
    NDR64_UINT8 Reserved1 : 1;
    NDR64_UINT8 Reserved2 : 1;
    NDR64_UINT8 Reserved3 : 1;
    NDR64_UINT8 Reserved4 : 1;
} NDR64_ARRAY_FLAGS;

typedef struct _NDR64_CONF_ARRAY_HEADER_FORMAT {
    NDR64_FORMAT_CHAR FormatCode;
    NDR64_ALIGNMENT Alignment;  // alignment minus one
    NDR64_ARRAY_FLAGS Flags;
    NDR64_UINT8 Reserved;
    NDR64_UINT32 ElementSize;
    PNDR64_FORMAT ConfDescriptor;
} NDR64_CONF_ARRAY_HEADER_FORMAT;

typedef struct _NDR64_ARRAY_ELEMENT_INFO {
    NDR64_UINT32 ElementMemSize;
    PNDR64_FORMAT Element;
} NDR64_ARRAY_ELEMENT_INFO;

// A correlation expression naming one argument: its type and its offset on the argument stack.
typedef struct _NDR64_EXPR_VAR {
    NDR64_FORMAT_CHAR ExprType;
    NDR64_FORMAT_CHAR VarType;
    NDR64_UINT16 Reserved;
    NDR64_UINT32 Offset;
} NDR64_EXPR_VAR;
