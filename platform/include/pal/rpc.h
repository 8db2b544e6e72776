// The RPC runtime subset: string bindings, binding handles, authentication, raised exceptions and the guard
// macros that turn them into statuses.
#pragma once

#include "pal/winbase.h"

typedef LONG RPC_STATUS;
typedef void* RPC_BINDING_HANDLE;
typedef RPC_BINDING_HANDLE handle_t;
typedef WCHAR* RPC_WSTR;
typedef const WCHAR* RPC_CWSTR;

#define RPC_S_OK 0L
#define RPC_S_INVALID_STRING_BINDING 1700L
#define RPC_S_WRONG_KIND_OF_BINDING 1701L
#define RPC_S_INVALID_BINDING 1702L
#define RPC_S_PROTSEQ_NOT_SUPPORTED 1703L
#define RPC_S_INVALID_RPC_PROTSEQ 1704L
#define RPC_S_INVALID_STRING_UUID 1705L
#define RPC_S_INVALID_ENDPOINT_FORMAT 1706L
#define RPC_S_INVALID_NET_ADDR 1707L
#define RPC_S_UNKNOWN_IF 1717L
#define RPC_S_SERVER_UNAVAILABLE 1722L
#define RPC_S_SERVER_TOO_BUSY 1723L
#define RPC_S_CALL_FAILED 1726L
#define RPC_S_CALL_FAILED_DNE 1727L
#define RPC_S_PROTOCOL_ERROR 1728L
#define RPC_S_UNSUPPORTED_TRANS_SYN 1730L
#define RPC_S_PROCNUM_OUT_OF_RANGE 1745L
#define RPC_S_UNKNOWN_AUTHN_SERVICE 1747L
#define RPC_S_UNKNOWN_AUTHN_LEVEL 1748L
#define RPC_S_INVALID_AUTH_IDENTITY 1749L
#define RPC_S_UNKNOWN_AUTHZ_SERVICE 1750L
#define RPC_S_INVALID_ARG ERROR_INVALID_PARAMETER
#define RPC_S_OUT_OF_MEMORY ERROR_OUTOFMEMORY
#define RPC_S_ACCESS_DENIED ERROR_ACCESS_DENIED
#define RPC_X_NULL_REF_POINTER 1780L
#define RPC_X_BAD_STUB_DATA 1783L
#define RPC_X_INVALID_BOUND 1734L

#define RPC_C_AUTHN_LEVEL_DEFAULT 0u
#define RPC_C_AUTHN_LEVEL_NONE 1u
#define RPC_C_AUTHN_LEVEL_CONNECT 2u
#define RPC_C_AUTHN_LEVEL_CALL 3u
#define RPC_C_AUTHN_LEVEL_PKT 4u
#define RPC_C_AUTHN_LEVEL_PKT_INTEGRITY 5u
#define RPC_C_AUTHN_LEVEL_PKT_PRIVACY 6u
#define RPC_C_AUTHN_NONE 0u
#define RPC_C_AUTHN_WINNT 10u
#define RPC_C_AUTHN_DEFAULT 0xFFFFFFFFu
#define RPC_C_AUTHZ_NONE 0u
#define RPC_C_AUTHZ_DEFAULT 0xFFFFFFFFu
#define RPC_C_QOS_CAPABILITIES_DEFAULT 0x0u
#define RPC_C_QOS_CAPABILITIES_MUTUAL_AUTH 0x1u
#define RPC_C_QOS_IDENTITY_STATIC 0u
#define RPC_C_QOS_IDENTITY_DYNAMIC 1u
#define RPC_C_IMP_LEVEL_DEFAULT 0u
#define RPC_C_IMP_LEVEL_IDENTIFY 2u
#define RPC_C_IMP_LEVEL_IMPERSONATE 3u
#define RPC_C_SECURITY_QOS_VERSION 1u

typedef void* RPC_AUTH_IDENTITY_HANDLE;

typedef struct _RPC_SECURITY_QOS {
    ULONG Version;
    ULONG Capabilities;
    ULONG IdentityTracking;
    ULONG ImpersonationType;
} RPC_SECURITY_QOS, *PRPC_SECURITY_QOS;

// Structured exceptions, as far as the module's guards see them.
#define EXCEPTION_MAXIMUM_PARAMETERS 15
typedef struct _EXCEPTION_RECORD {
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    struct _EXCEPTION_RECORD* ExceptionRecord;
    PVOID ExceptionAddress;
    DWORD NumberParameters;
    ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
} EXCEPTION_RECORD, *PEXCEPTION_RECORD;

// The processor state is not captured on this platform; the record is what guards read.
typedef struct _CONTEXT {
    DWORD64 Rip;
} CONTEXT, *PCONTEXT;

typedef struct _EXCEPTION_POINTERS {
    PEXCEPTION_RECORD ExceptionRecord;
    PCONTEXT ContextRecord;
} EXCEPTION_POINTERS, *PEXCEPTION_POINTERS;

// What a C++ exception looks like to a structured exception filter.
#define EXCEPTION_CPP_EXCEPTION 0xE06D7363u

// The processor's exceptions, as faults inside a guarded region raise them.
#define EXCEPTION_ACCESS_VIOLATION 0xC0000005u
#define EXCEPTION_IN_PAGE_ERROR 0xC0000006u
#define EXCEPTION_DATATYPE_MISALIGNMENT 0x80000002u
#define EXCEPTION_FLT_DIVIDE_BY_ZERO 0xC000008Eu
#define EXCEPTION_FLT_INEXACT_RESULT 0xC000008Fu
#define EXCEPTION_FLT_INVALID_OPERATION 0xC0000090u
#define EXCEPTION_FLT_OVERFLOW 0xC0000091u
#define EXCEPTION_FLT_UNDERFLOW 0xC0000093u
#define EXCEPTION_INT_DIVIDE_BY_ZERO 0xC0000094u
#define EXCEPTION_INT_OVERFLOW 0xC0000095u

PAL_BEGIN_C
WINBASEAPI RPC_STATUS RPC_ENTRY RpcStringBindingComposeW(RPC_WSTR ObjUuid, RPC_WSTR ProtSeq, RPC_WSTR NetworkAddr,
                                                         RPC_WSTR Endpoint, RPC_WSTR Options, RPC_WSTR* StringBinding);
WINBASEAPI RPC_STATUS RPC_ENTRY RpcBindingFromStringBindingW(RPC_WSTR StringBinding, RPC_BINDING_HANDLE* Binding);
WINBASEAPI RPC_STATUS RPC_ENTRY RpcStringFreeW(RPC_WSTR* String);
WINBASEAPI RPC_STATUS RPC_ENTRY RpcBindingFree(RPC_BINDING_HANDLE* Binding);
WINBASEAPI RPC_STATUS RPC_ENTRY RpcBindingSetAuthInfoExW(RPC_BINDING_HANDLE Binding, RPC_WSTR ServerPrincName,
                                                         ULONG AuthnLevel, ULONG AuthnSvc,
                                                         RPC_AUTH_IDENTITY_HANDLE AuthIdentity, ULONG AuthzSvc,
                                                         RPC_SECURITY_QOS* SecurityQos);
// Raises a structured exception with `exception` as its code; never returns.
WINBASEAPI __attribute__((noreturn)) void RPC_ENTRY RpcRaiseException(RPC_STATUS exception);
PAL_END_C

#ifdef __cplusplus
#include <setjmp.h>

#include <exception>

namespace pal {

// A structured exception raised by the platform: RpcRaiseException, or a failure inside a remote call.
class __attribute__((visibility("default"))) StructuredException : public std::exception {
public:
    StructuredException(DWORD code, PVOID address);
    explicit StructuredException(const EXCEPTION_RECORD& record);
    const char* what() const noexcept override;
    const EXCEPTION_RECORD& Record() const { return record_; }

private:
    EXCEPTION_RECORD record_;
};

// The exception being handled inside a catch block, as a filter sees it: a structured exception's own record,
// or code EXCEPTION_CPP_EXCEPTION for any other C++ exception.
class __attribute__((visibility("default"))) CaughtException {
public:
    CaughtException();
    CaughtException(const CaughtException&) = delete;
    CaughtException& operator=(const CaughtException&) = delete;
    DWORD Code() const { return record_.ExceptionCode; }
    PEXCEPTION_POINTERS Pointers() { return &pointers_; }

private:
    EXCEPTION_RECORD record_;
    CONTEXT context_;
    EXCEPTION_POINTERS pointers_;
};

// The guarded region a thread is in, innermost first. A processor fault (SIGSEGV, SIGBUS, SIGFPE) while a
// thread is inside one resumes at the region's entry, which raises it as a structured exception there; frames
// between the fault and the region are left without running their destructors, as an asynchronous exception
// leaves C++ frames on Windows. Outside every region a fault takes its usual course.
class __attribute__((visibility("default"))) GuardedRegion {
public:
    GuardedRegion();
    ~GuardedRegion();
    GuardedRegion(const GuardedRegion&) = delete;
    GuardedRegion& operator=(const GuardedRegion&) = delete;
    // Raises the fault that brought execution back to the region's entry.
    [[noreturn]] void RaiseFault();

    sigjmp_buf entry;
    GuardedRegion* enclosing;
    EXCEPTION_RECORD fault;
};

}  // namespace pal

// Guarded regions: the filter runs first, then the handler when the filter returns EXCEPTION_EXECUTE_HANDLER;
// any other answer passes the exception on. Processor faults inside the region reach the filter as their
// exception codes (EXCEPTION_ACCESS_VIOLATION and the like).
#define RpcTryExcept                                                           \
    try {                                                                      \
        ::pal::GuardedRegion palGuardedRegion_;                                \
        if (sigsetjmp(palGuardedRegion_.entry, 0) != 0) palGuardedRegion_.RaiseFault();
#define RpcExcept(filter)                                          \
    }                                                              \
    catch (...) {                                                  \
        ::pal::CaughtException palCaughtException_;                \
        if ((filter) != EXCEPTION_EXECUTE_HANDLER) throw;
#define RpcEndExcept }
#define GetExceptionCode() (palCaughtException_.Code())
#define GetExceptionInformation() (palCaughtException_.Pointers())
#define RpcExceptionCode() GetExceptionCode()
#endif
