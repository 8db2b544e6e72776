// Guarded regions: raised codes reach the filter, handlers run or pass the exception on, C++ exceptions show as
// the C++ exception code, guards nest, and processor faults inside a region reach its filter as exceptions.
#include <dlfcn.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Sanitizers.h"
#include "pal/rpc.h"
#include "pal/windows.h"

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

// Volatile, so that the compiler keeps each faulting access as written. The faults are the point: the
// undefined-behaviour sanitizer stays out of the functions that make them, and so does the thread sanitizer,
// which would record the write that never happened.
int* volatile nowhere = nullptr;
volatile int zero = 0;

#define FAULTS_ON_PURPOSE __attribute__((noinline, no_sanitize("undefined", "thread")))

FAULTS_ON_PURPOSE void WriteThroughNull() { *nowhere = 1; }
FAULTS_ON_PURPOSE void DivideByZero() {
    volatile int quotient = 7 / zero;
    (void)quotient;
}

struct FaultCase {
    const char* name;
    void (*fault)();
    DWORD code;
    bool accessViolation;
    ULONG_PTR access;  // read 0, write 1
    ULONG_PTR dataAddress;
};

TEST(Guard, ProcessorFaultsReachTheFilterAsTheirExceptionCodes) {
    static char* unmapped = [] {
        char* page = static_cast<char*>(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        return page;
    }();
    const FaultCase cases[] = {
        {"write through null, in a callee", WriteThroughNull, EXCEPTION_ACCESS_VIOLATION, true, 1, 0},
        {"read of an inaccessible page", [] { (void)*static_cast<volatile char*>(unmapped); },
         EXCEPTION_ACCESS_VIOLATION, true, 0, reinterpret_cast<ULONG_PTR>(unmapped)},
        {"inside the C library", [] { memset(unmapped + 16, 0, 8); }, EXCEPTION_ACCESS_VIOLATION, true, 1,
         reinterpret_cast<ULONG_PTR>(unmapped) + 16},
        {"integer division by zero", DivideByZero, EXCEPTION_INT_DIVIDE_BY_ZERO, false, 0, 0},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        EXCEPTION_RECORD record{};
        RpcTryExcept { c.fault(); }
        RpcExcept(Record(&seen, GetExceptionInformation(), GetExceptionCode(),
                         (record = *GetExceptionInformation()->ExceptionRecord, EXCEPTION_EXECUTE_HANDLER))) {
            ++seen.handlerRuns;
        }
        RpcEndExcept
        EXPECT_EQ(seen.filterRuns, 1);
        EXPECT_EQ(seen.handlerRuns, 1);
        EXPECT_EQ(seen.filterCode, c.code);
        EXPECT_NE(seen.address, nullptr) << "the faulting instruction's address";
        if (c.accessViolation) {
            ASSERT_EQ(record.NumberParameters, 2u);
            EXPECT_EQ(record.ExceptionInformation[0], c.access);
            EXPECT_EQ(record.ExceptionInformation[1], c.dataAddress);
        }
    }
    // The region was left: a raised exception after it still reaches the right guard.
    EXPECT_THROW(RaiseFromHere(1702), pal::StructuredException);
}

TEST(Guard, AFaultGoesToTheInnermostRegionAndOnOutwardAsFiltersDecide) {
    Seen inner;
    Seen outer;
    RpcTryExcept {
        RpcTryExcept { WriteThroughNull(); }
        RpcExcept(Record(&inner, GetExceptionInformation(), GetExceptionCode(), EXCEPTION_CONTINUE_SEARCH)) {
            ++inner.handlerRuns;
        }
        RpcEndExcept
    }
    RpcExcept(Record(&outer, GetExceptionInformation(), GetExceptionCode(), EXCEPTION_EXECUTE_HANDLER)) {
        ++outer.handlerRuns;
    }
    RpcEndExcept
    EXPECT_EQ(inner.filterRuns, 1);
    EXPECT_EQ(inner.handlerRuns, 0);
    EXPECT_EQ(outer.filterCode, EXCEPTION_ACCESS_VIOLATION);
    EXPECT_EQ(outer.handlerRuns, 1);

    // A fault in a handler belongs to the enclosing region.
    DWORD outerCode = 0;
    RpcTryExcept {
        RpcTryExcept { RaiseFromHere(5); }
        RpcExcept(EXCEPTION_EXECUTE_HANDLER) { WriteThroughNull(); }
        RpcEndExcept
    }
    RpcExcept(EXCEPTION_EXECUTE_HANDLER) { outerCode = RpcExceptionCode(); }
    RpcEndExcept
    EXPECT_EQ(outerCode, EXCEPTION_ACCESS_VIOLATION);
}

TEST(Guard, FaultsOnManyThreadsEachReachTheirOwnRegion) {
    constexpr int kThreads = 8;
    std::atomic<int> handled{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                RpcTryExcept { WriteThroughNull(); }
                RpcExcept(GetExceptionCode() == EXCEPTION_ACCESS_VIOLATION ? EXCEPTION_EXECUTE_HANDLER
                                                                           : EXCEPTION_CONTINUE_SEARCH) {
                    ++handled;
                }
                RpcEndExcept
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(handled.load(), kThreads * 100);
}

constexpr bool kSanitized = kAddressSanitizer || kThreadSanitizer;

// Outside every region, or for a signal another process sends, the signal goes where it went before: the
// default action kills the process, as an unhandled fault ends a process on Windows; a sanitizer's handler,
// where one was there first, reports it and ends the process its own way.
TEST(Guard, FaultsOutsideARegionAndSentSignalsKeepTheirDefaultAction) {
    struct Case {
        const char* name;
        void (*run)();
        int signal;
    } cases[] = {
        {"fault outside a region", [] { WriteThroughNull(); }, SIGSEGV},
        {"fault after the region was left",
         [] {
             RpcTryExcept {}
             RpcExcept(EXCEPTION_EXECUTE_HANDLER) {}
             RpcEndExcept
             WriteThroughNull();
         },
         SIGSEGV},
        {"signal sent into a region",
         [] {
             RpcTryExcept { kill(getpid(), SIGBUS); }
             RpcExcept(EXCEPTION_EXECUTE_HANDLER) { _exit(3); }
             RpcEndExcept
             _exit(4);
         },
         SIGBUS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            c.run();
            _exit(2);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (kSanitized) {
            // Exit statuses 2 to 4 would mean that the child went on, or that the region's handler ran.
            bool reported = WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) > 4);
            EXPECT_TRUE(reported) << "status " << status;
            continue;
        }
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), c.signal);
    }
}

}  // namespace
