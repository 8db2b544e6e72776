// Guarded regions: raised codes reach the filter, handlers run or pass the exception on, C++ exceptions show as
// the C++ exception code, and guards nest.
#include <dlfcn.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "RpcTestSupport.h"

namespace {

struct Seen {
    DWORD filterCode = 0;
    DWORD recordCode = 0;
    PVOID address = nullptr;
    int filterRuns = 0;
    int handlerRuns = 0;
};

LONG Record(Seen* seen, PEXCEPTION_POINTERS pointers, DWORD code, LONG answer) {
    ++seen->filterRuns;
    seen->filterCode = code;
    seen->recordCode = pointers->ExceptionRecord->ExceptionCode;
    seen->address = pointers->ExceptionRecord->ExceptionAddress;
    return answer;
}

__attribute__((noinline)) void RaiseFromHere(RPC_STATUS status) { RpcRaiseException(status); }

TEST(Guard, FilterSeesTheRaisedCodeAndHandlerRuns) {
    Seen seen;
    RpcTryExcept { RaiseFromHere(1722); }
    RpcExcept(Record(&seen, GetExceptionInformation(), GetExceptionCode(), EXCEPTION_EXECUTE_HANDLER)) {
        ++seen.handlerRuns;
    }
    RpcEndExcept
    EXPECT_EQ(seen.filterRuns, 1);
    EXPECT_EQ(seen.handlerRuns, 1);
    EXPECT_EQ(seen.filterCode, 1722u);
    EXPECT_EQ(seen.recordCode, 1722u);
    // The address is the raiser's: code of this test executable, not of the platform library.
    Dl_info where = {};
    ASSERT_NE(dladdr(seen.address, &where), 0);
    Dl_info self = {};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&RaiseFromHere), &self), 0);
    EXPECT_EQ(where.dli_fbase, self.dli_fbase);
}

TEST(Guard, HighBitCodesKeepAllTheirBits) {
    DWORD code = 0;
    RpcTryExcept { RpcRaiseException(static_cast<RPC_STATUS>(0xC0000005u)); }
    RpcExcept(EXCEPTION_EXECUTE_HANDLER) { code = RpcExceptionCode(); }
    RpcEndExcept
    EXPECT_EQ(code, 0xC0000005u);
}

TEST(Guard, ContinueSearchPassesToTheOuterGuard) {
    Seen inner;
    Seen outer;
    RpcTryExcept {
        RpcTryExcept { RaiseFromHere(1717); }
        RpcExcept(Record(&inner, GetExceptionInformation(), GetExceptionCode(), EXCEPTION_CONTINUE_SEARCH)) {
            ++inner.handlerRuns;
        }
        RpcEndExcept
        ADD_FAILURE() << "execution continued after an unhandled exception";
    }
    RpcExcept(Record(&outer, GetExceptionInformation(), GetExceptionCode(), EXCEPTION_EXECUTE_HANDLER)) {
        ++outer.handlerRuns;
    }
    RpcEndExcept
    EXPECT_EQ(inner.filterRuns, 1);
    EXPECT_EQ(inner.handlerRuns, 0);
    EXPECT_EQ(outer.filterRuns, 1);
    EXPECT_EQ(outer.handlerRuns, 1);
    EXPECT_EQ(outer.filterCode, 1717u);
}

TEST(Guard, CppExceptionsShowAsTheCppExceptionCode) {
    Seen seen;
    RpcTryExcept { throw std::runtime_error("not structured"); }
    RpcExcept(Record(&seen, GetExceptionInformation(), GetExceptionCode(), EXCEPTION_EXECUTE_HANDLER)) {
        ++seen.handlerRuns;
    }
    RpcEndExcept
    EXPECT_EQ(seen.filterCode, EXCEPTION_CPP_EXCEPTION);
    EXPECT_EQ(seen.recordCode, EXCEPTION_CPP_EXCEPTION);
    EXPECT_EQ(seen.handlerRuns, 1);
}

TEST(Guard, ExceptionRaisedInAHandlerReachesTheEnclosingGuard) {
    DWORD innerCode = 0;
    DWORD outerCode = 0;
    RpcTryExcept {
        RpcTryExcept { RaiseFromHere(5); }
        RpcExcept(EXCEPTION_EXECUTE_HANDLER) {
            innerCode = RpcExceptionCode();
            RaiseFromHere(1726);
        }
        RpcEndExcept
    }
    RpcExcept(EXCEPTION_EXECUTE_HANDLER) { outerCode = RpcExceptionCode(); }
    RpcEndExcept
    EXPECT_EQ(innerCode, 5u);
    EXPECT_EQ(outerCode, 1726u);
}

TEST(Guard, NoGuardLeavesTheExceptionToTheCaller) {
    EXPECT_THROW(RaiseFromHere(1702), pal::StructuredException);
    try {
        RaiseFromHere(1783);
    } catch (const pal::StructuredException& raised) {
        EXPECT_EQ(raised.Record().ExceptionCode, 1783u);
    }
}

}  // namespace
