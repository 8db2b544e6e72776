// The service's security callback decides who may call. Wine's runtime never runs an interface's security
// callback (one that logs, logs nothing there) and reports every local caller as WINNT at packet privacy, so
// the callback, the service's own source linked into this program, is run here as the runtime would run it,
// with its import that reports a caller's authentication, RpcBindingInqAuthClientW, replaced by one that
// reports each row of the table in turn.
#include <windows.h>
#include <rpc.h>

#include <gtest/gtest.h>

#include <stdio.h>

#include "CallerCheck.h"
#include "Interception.h"

namespace {

struct ReportedAuthentication {
    const char* caller;
    RPC_STATUS status;
    unsigned long level;
    unsigned long service;
    RPC_STATUS decision;
};

const ReportedAuthentication* Reported = nullptr;
int Inquiries = 0;
decltype(&RpcBindingInqAuthClientW) RealInquiry = nullptr;

RPC_STATUS RPC_ENTRY ReportAuthentication(RPC_BINDING_HANDLE, RPC_AUTHZ_HANDLE*, RPC_WSTR*, unsigned long* level,
                                          unsigned long* service, unsigned long*) {
    ++Inquiries;
    if (level != nullptr) *level = Reported->level;
    if (service != nullptr) *service = Reported->service;
    return Reported->status;
}

const ReportedAuthentication kCallers[] = {
    {"WINNT at packet privacy", RPC_S_OK, RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_AUTHN_WINNT, RPC_S_OK},
    {"WINNT at packet integrity", RPC_S_OK, RPC_C_AUTHN_LEVEL_PKT_INTEGRITY, RPC_C_AUTHN_WINNT, RPC_S_ACCESS_DENIED},
    {"WINNT at packet", RPC_S_OK, RPC_C_AUTHN_LEVEL_PKT, RPC_C_AUTHN_WINNT, RPC_S_ACCESS_DENIED},
    {"WINNT at call", RPC_S_OK, RPC_C_AUTHN_LEVEL_CALL, RPC_C_AUTHN_WINNT, RPC_S_ACCESS_DENIED},
    {"WINNT at connect", RPC_S_OK, RPC_C_AUTHN_LEVEL_CONNECT, RPC_C_AUTHN_WINNT, RPC_S_ACCESS_DENIED},
    {"WINNT at no level", RPC_S_OK, RPC_C_AUTHN_LEVEL_NONE, RPC_C_AUTHN_WINNT, RPC_S_ACCESS_DENIED},
    {"Negotiate at packet privacy", RPC_S_OK, RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_AUTHN_GSS_NEGOTIATE,
     RPC_S_ACCESS_DENIED},
    {"Kerberos at packet privacy", RPC_S_OK, RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_AUTHN_GSS_KERBEROS,
     RPC_S_ACCESS_DENIED},
    {"no authentication service", RPC_S_OK, RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_AUTHN_NONE, RPC_S_ACCESS_DENIED},
    {"unauthenticated", RPC_S_BINDING_HAS_NO_AUTH, 0, 0, RPC_S_ACCESS_DENIED},
    {"binding not known to the runtime", RPC_S_INVALID_BINDING, 0, 0, RPC_S_ACCESS_DENIED},
};

TEST(CallerCheck, OnlyWinntAtPacketPrivacyMayCall) {
    ReplaceProgramImport("RpcBindingInqAuthClientW", reinterpret_cast<void*>(ReportAuthentication),
                         reinterpret_cast<void**>(&RealInquiry));
    ASSERT_NE(RealInquiry, nullptr) << "this program imports no RpcBindingInqAuthClientW";
    int served = 0;
    for (const ReportedAuthentication& caller : kCallers) {
        Reported = &caller;
        int before = Inquiries;
        RPC_STATUS decision = AllowAuthenticatedCallers(nullptr, reinterpret_cast<void*>(0x1000));
        EXPECT_EQ(Inquiries, before + 1) << caller.caller << ": the callback did not ask who called";
        EXPECT_EQ(decision, caller.decision) << caller.caller;
        served += decision == RPC_S_OK ? 1 : 0;
        printf("security callback: %-33s %s\n", caller.caller, decision == RPC_S_OK ? "served" : "refused (5)");
    }
    Reported = nullptr;
    printf("security callback: %d of %zu callers served\n", served, sizeof kCallers / sizeof kCallers[0]);
}

}  // namespace
