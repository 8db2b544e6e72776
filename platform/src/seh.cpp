// Structured exceptions as C++ objects: RpcRaiseException, and the record a guarded region's filter reads.
#include <exception>

#include "internal.h"
#include "rpc/client/client.h"

namespace pal {

StructuredException::StructuredException(DWORD code, PVOID address) : record_{} {
    record_.ExceptionCode = code;
    record_.ExceptionAddress = address;
}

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

namespace rpc {
void RaiseStatus(RPC_STATUS status) {
    throw StructuredException(static_cast<DWORD>(status), __builtin_return_address(0));
}
}  // namespace rpc

}  // namespace pal

void RPC_ENTRY RpcRaiseException(RPC_STATUS exception) {
    void* caller = __builtin_return_address(0);
    uint32_t fault;
    if (pal::CallGate("RpcRaiseException", &fault, "0x%x", static_cast<unsigned>(exception))) {
        exception = static_cast<RPC_STATUS>(fault);
    }
    throw pal::StructuredException(static_cast<DWORD>(exception), caller);
}
