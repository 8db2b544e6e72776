// Structured exceptions as C++ objects: RpcRaiseException, the record a guarded region's filter reads, and
// processor faults inside a guarded region raised as the processor's exceptions.
#include <errno.h>
#include <signal.h>
#include <ucontext.h>

#if !defined(__x86_64__)
#error "the fault handler reads and rewrites x86-64 machine state"
#endif

#include <exception>
#include <iterator>

#include "seh.h"

#include "internal.h"

namespace pal {

StructuredException::StructuredException(DWORD code, PVOID address) : record_{} {
    record_.ExceptionCode = code;
    record_.ExceptionAddress = address;
}

StructuredException::StructuredException(const EXCEPTION_RECORD& record) : record_(record) {}

const char* StructuredException::what() const noexcept { return "structured exception"; }

CaughtException::CaughtException() : record_{}, context_{}, pointers_{&record_, &context_} {
    // Outside a handler there is nothing to inspect: the record stays zero.
    std::exception_ptr current = std::current_exception();
    if (current == nullptr) return;
    try {
        std::rethrow_exception(current);
    } catch (const StructuredException& raised) {
        record_ = raised.Record();
    } catch (...) {
        record_.ExceptionCode = EXCEPTION_CPP_EXCEPTION;
    }
    context_.Rip = reinterpret_cast<DWORD64>(record_.ExceptionAddress);
}

namespace {

// Constant-initialised and in the static TLS block, so that the fault handler reads it without allocating.
thread_local GuardedRegion* innermostRegion __attribute__((tls_model("initial-exec"))) = nullptr;

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE};
struct sigaction previousFaultActions[std::size(kFaultSignals)];

size_t FaultSignalIndex(int signal) {
    size_t index = 0;
    while (kFaultSignals[index] != signal) ++index;
    return index;
}

DWORD ExceptionCodeOf(int signal, int code) {
    if (signal == SIGSEGV) return EXCEPTION_ACCESS_VIOLATION;
    if (signal == SIGBUS) return code == BUS_ADRALN ? EXCEPTION_DATATYPE_MISALIGNMENT : EXCEPTION_IN_PAGE_ERROR;
    switch (code) {
        case FPE_INTDIV: return EXCEPTION_INT_DIVIDE_BY_ZERO;
        case FPE_INTOVF: return EXCEPTION_INT_OVERFLOW;
        case FPE_FLTDIV: return EXCEPTION_FLT_DIVIDE_BY_ZERO;
        case FPE_FLTOVF: return EXCEPTION_FLT_OVERFLOW;
        case FPE_FLTUND: return EXCEPTION_FLT_UNDERFLOW;
        case FPE_FLTRES: return EXCEPTION_FLT_INEXACT_RESULT;
        default: return EXCEPTION_FLT_INVALID_OPERATION;
    }
}

// Entered in place of the faulting instruction, once the signal handler has returned: leaving a signal handler
// by a jump would leave the sanitizers' handlers, which call this one, half run.
[[noreturn]] void ResumeAtInnermostRegion() { siglongjmp(innermostRegion->entry, 1); }

// What was there before: a sanitizer's handler, the host's, or the default action.
void PassOn(int signal, siginfo_t* info, void* context) {
    const struct sigaction& previous = previousFaultActions[FaultSignalIndex(signal)];
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
        return;
    }
    // The default action: a fault happens again when the instruction is retried; a sent signal is sent again.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigaction(signal, &fallback, nullptr);
    if (info->si_code <= 0) raise(signal);
}

void OnFault(int signal, siginfo_t* info, void* context) {
    GuardedRegion* region = innermostRegion;
    // A signal sent by a process (si_code SI_USER and below) is not the processor's.
    if (region == nullptr || info->si_code <= 0) {
        const int interruptedErrno = errno;
        PassOn(signal, info, context);
        errno = interruptedErrno;
        return;
    }
    auto* machine = static_cast<ucontext_t*>(context);
    greg_t* registers = machine->uc_mcontext.gregs;
    EXCEPTION_RECORD& fault = region->fault;
    fault = EXCEPTION_RECORD{};
    fault.ExceptionCode = ExceptionCodeOf(signal, info->si_code);
    fault.ExceptionAddress = reinterpret_cast<PVOID>(registers[REG_RIP]);
    if (signal != SIGFPE) {
        // As Windows reports an access violation: read (0), write (1) or execute (8), then the data address.
        constexpr greg_t kWriteFault = 0x2;
        constexpr greg_t kFetchFault = 0x10;
        greg_t error = registers[REG_ERR];
        fault.NumberParameters = 2;
        fault.ExceptionInformation[0] = (error & kFetchFault) != 0 ? 8 : (error & kWriteFault) != 0 ? 1 : 0;
        fault.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(info->si_addr);
    }
    // Below the faulting frame's red zone, aligned as at a function's entry.
    constexpr greg_t kRedZone = 128;
    registers[REG_RSP] = ((registers[REG_RSP] - kRedZone) & ~static_cast<greg_t>(15)) - 8;
    registers[REG_RIP] = reinterpret_cast<greg_t>(&ResumeAtInnermostRegion);
}

bool InstallFaultHandlers() {
    struct sigaction action = {};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kFaultSignals); ++i) {
        sigaction(kFaultSignals[i], &action, &previousFaultActions[i]);
    }
    return true;
}

// At load, after the sanitizers (which set theirs up first) and before any guarded region runs.
const bool faultHandlersInstalled = InstallFaultHandlers();

}  // namespace

// `entry` is filled by the region's sigsetjmp and `fault` by the fault handler: entering a region writes neither.
GuardedRegion::GuardedRegion() : enclosing(innermostRegion) { innermostRegion = this; }

GuardedRegion::~GuardedRegion() { innermostRegion = enclosing; }

void GuardedRegion::RaiseFault() { throw StructuredException(fault); }

namespace rpc {
void RaiseStatus(RPC_STATUS status) {
    throw StructuredException(static_cast<DWORD>(status), __builtin_return_address(0));
}
}  // namespace rpc

}  // namespace pal

void RPC_ENTRY RpcRaiseException(RPC_STATUS exception) {
    void* caller = __builtin_return_address(0);
    uint32_t fault;
    if (PAL_CALL_GATE("RpcRaiseException", &fault, "0x%x", static_cast<unsigned>(exception))) {
        exception = static_cast<RPC_STATUS>(fault);
    }
    throw pal::StructuredException(static_cast<DWORD>(exception), caller);
}
