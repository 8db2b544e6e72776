// The three service exports against real services: the outcome of each failover case, the bindings' lines,
// results handed back, exceptions outside the remote call, authentication and the teardown order.
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "FailoverSupport.h"
#include "Sanitizers.h"
#include "pal_testing.h"

namespace {

enum class Mode { Down, Answers, RefusesInterface, FaultStatus };

std::vector<std::string> ModeOptions(Mode mode) {
    switch (mode) {
    case Mode::RefusesInterface: return {"--fault", "refuse-interface"};
    case Mode::FaultStatus: return {"--fault", "fault-status=0x1234"};
    default: return {};
    }
}

struct OutcomeCase {
    const char* name;
    Mode current;
    Mode legacy;
    BOOLEAN result;
    int attempts;
    Endpoint selectorAfterwards;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class Outcomes : public ServiceExports, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(Outcomes, FailoverGivesTheResultAttemptsAndSelector) {
    const OutcomeCase& c = GetParam();
    std::unique_ptr<EndpointService> current;
    std::unique_ptr<EndpointService> legacy;
    if (c.current != Mode::Down) current = Start(Endpoint::Current, ModeOptions(c.current));
    if (c.legacy != Mode::Down) legacy = Start(Endpoint::Legacy, ModeOptions(c.legacy));

    pal::testing::JournalBegin();
    AgentRequestCall call = AgentRequest(1, {1, 2, 3});
    pal::testing::JournalEnd();
    EXPECT_EQ(call.result, c.result);
    EXPECT_EQ(Attempts(pal::testing::JournalEntries()), c.attempts);

    // Where the selector points now: with both endpoints answering, the next call goes there and only there.
    current.reset();
    legacy.reset();
    current = Start(Endpoint::Current);
    legacy = Start(Endpoint::Legacy);
    pal::testing::JournalBegin();
    EXPECT_EQ(AgentRequest(1, {4}).result, 1);
    pal::testing::JournalEnd();
    EXPECT_EQ(Attempts(pal::testing::JournalEntries()), 1);
    int currentCalls = current->StopAndCountCalls();
    int legacyCalls = legacy->StopAndCountCalls();
    EXPECT_EQ(currentCalls, c.selectorAfterwards == Endpoint::Current ? 1 : 0);
    EXPECT_EQ(legacyCalls, c.selectorAfterwards == Endpoint::Legacy ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Outcomes,
    ::testing::Values(
        OutcomeCase{"CurrentAnswers", Mode::Answers, Mode::Down, 1, 1, Endpoint::Current},
        OutcomeCase{"CurrentFaults", Mode::FaultStatus, Mode::Answers, 0, 1, Endpoint::Current},
        OutcomeCase{"CurrentUnknownInterface", Mode::RefusesInterface, Mode::Answers, 0, 1, Endpoint::Legacy},
        OutcomeCase{"CurrentDownLegacyAnswers", Mode::Down, Mode::Answers, 1, 2, Endpoint::Legacy},
        OutcomeCase{"CurrentDownLegacyFaults", Mode::Down, Mode::FaultStatus, 0, 2, Endpoint::Legacy},
        OutcomeCase{"CurrentDownLegacyUnknownInterface", Mode::Down, Mode::RefusesInterface, 0, 2,
                    Endpoint::Current},
        OutcomeCase{"BothDown", Mode::Down, Mode::Down, 0, 2, Endpoint::Current}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

std::vector<std::string> BindingsCreated(const std::vector<std::string>& journal) {
    std::vector<std::string> endpoints;
    for (const std::string& line : journal) {
        if (line.rfind("RpcBindingFromStringBindingW ", 0) == 0) endpoints.push_back(line.substr(line.find(' ') + 1));
    }
    return endpoints;
}

// A DCE server that knows the interface only at the call, and says so with nca_s_unk_if in its fault: the
// module sees RPC_S_UNKNOWN_IF, as from a bind refused for the interface, and moves to the legacy endpoint.
TEST_F(ServiceExports, NcaUnknownInterfaceFaultFromADceServerMovesTheSelector) {
    ChildProcess standin({DCE_STANDIN_PATH, "--socket", rpcDirectory_ + "/KelmVandrelRpcEndpointV3",
                          "--fault", "0x1c010003"});
    ASSERT_TRUE(standin.WaitForError("listening on")) << standin.ErrorOutput();
    auto legacy = Start(Endpoint::Legacy);
    pal::testing::JournalBegin();
    EXPECT_EQ(AgentRequest(1, {1}).result, 0);
    EXPECT_EQ(AgentRequest(1, {2}).result, 1);
    pal::testing::JournalEnd();
    EXPECT_EQ(Attempts(pal::testing::JournalEntries()), 2) << "one attempt each, the second on the legacy endpoint";
    EXPECT_EQ(legacy->StopAndCountCalls(), 1);
}

TEST_F(ServiceExports, FirstCallCreatesOnlyTheCurrentBindingAndTracesItsStatus) {
    auto current = Start(Endpoint::Current);
    pal::testing::JournalBegin();
    DeviceStatusCall call = DeviceStatus(1);
    pal::testing::JournalEnd();
    EXPECT_EQ(call.result, 1);
    EXPECT_EQ(call.reply, 1);
    EXPECT_EQ(call.deviceStatus, 7);
    EXPECT_EQ(Traced(), std::vector<std::string>{BindingLine(Endpoint::Current, 0)});
    std::vector<std::string> journal = pal::testing::JournalEntries();
    std::vector<std::string> bindings = BindingsCreated(journal);
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_NE(bindings[0].find("KelmVandrelRpcEndpointV3"), std::string::npos) << bindings[0];
    // The endpoint lock comes into being before the binding.
    auto lockCreated = std::find_if(journal.begin(), journal.end(), [](const std::string& line) {
        return line.rfind("InitializeCriticalSection", 0) == 0;
    });
    auto bindingCreated = std::find_if(journal.begin(), journal.end(), [](const std::string& line) {
        return line.rfind("RpcStringBindingComposeW", 0) == 0;
    });
    EXPECT_LT(lockCreated, bindingCreated);

    EXPECT_EQ(DeviceStatus(1).result, 1);
    EXPECT_TRUE(Traced().empty()) << "the binding is created once";
}

TEST_F(ServiceExports, FailsOverOnceAndStaysOnTheLegacyEndpoint) {
    auto legacy = Start(Endpoint::Legacy);
    EXPECT_EQ(AgentRequest(1, {9}).result, 1);
    EXPECT_EQ(Traced(), (std::vector<std::string>{BindingLine(Endpoint::Current, 0), BindingLine(Endpoint::Legacy, 0)}));
    for (int i = 0; i < 3; ++i) {
        pal::testing::JournalBegin();
        EXPECT_EQ(AgentRequest(1, {9}).result, 1);
        pal::testing::JournalEnd();
        EXPECT_EQ(Attempts(pal::testing::JournalEntries()), 1);
    }
    EXPECT_EQ(legacy->StopAndCountCalls(), 4);
}

TEST_F(ServiceExports, FlipsBackWhenTheLegacyEndpointFailsAndTheCurrentAnswers) {
    auto legacy = Start(Endpoint::Legacy);
    EXPECT_EQ(AgentRequest(1, {1}).result, 1);
    legacy.reset();
    auto current = Start(Endpoint::Current);
    pal::testing::JournalBegin();
    EXPECT_EQ(AgentRequest(1, {1}).result, 1);
    pal::testing::JournalEnd();
    EXPECT_EQ(Attempts(pal::testing::JournalEntries()), 2);
    EXPECT_EQ(current->StopAndCountCalls(), 1);
}

TEST_F(ServiceExports, ResultsAndValuesComeBackAsTheServiceAnswers) {
    auto current = Start(Endpoint::Current);
    DeviceStatusCall unknown = DeviceStatus(99, 42);
    EXPECT_EQ(unknown.result, 1) << "the call went through";
    EXPECT_EQ(unknown.reply, 0) << "a procedure result of 0";
    EXPECT_EQ(unknown.deviceStatus, 42);

    BYTE reply = 0xEE;
    EXPECT_EQ(DeviceIdExist(u"kelm-sensor-01", &reply), 1);
    EXPECT_EQ(reply, 1);
    EXPECT_EQ(DeviceIdExist(u"", &reply), 1);
    EXPECT_EQ(reply, 0);

    AgentRequestCall transformed = AgentRequest(2, {0x00, 0x5A, 0xFF});
    EXPECT_EQ(transformed.result, 1);
    EXPECT_EQ(transformed.reply, 3);
    EXPECT_EQ(transformed.buffer, (std::vector<BYTE>{0x5A, 0x00, 0xA5}));
    AgentRequestCall negative = AgentRequest(77, {1});
    EXPECT_EQ(negative.result, 1);
    EXPECT_EQ(negative.reply, -1) << "negative results come back unchanged";
    AgentRequestCall empty = AgentRequest(1, {});
    EXPECT_EQ(empty.result, 1);
    EXPECT_EQ(empty.reply, 0);
}

TEST_F(ServiceExports, ArgumentsTheRuntimeRefusesFailWithoutAFlip) {
    auto current = Start(Endpoint::Current);
    int reply = 0x77;
    auto request = module_->Get<BOOLEAN(void*, int, int, BYTE*, int*)>("RpcAgentRequestFunc");
    BYTE buffer[4] = {};
    pal::testing::JournalBegin();
    EXPECT_EQ(request(nullptr, 1, -1, buffer, &reply), 0);
    EXPECT_EQ(reply, 0) << "the inner guard clears the reply";
    BYTE byteReply = 0x77;
    EXPECT_EQ(module_->Get<BOOLEAN(void*, LPCWSTR, BYTE*)>("RpcDeviceIdExistFunc")(nullptr, nullptr, &byteReply), 0);
    EXPECT_EQ(byteReply, 0);
    pal::testing::JournalEnd();
    EXPECT_EQ(Attempts(pal::testing::JournalEntries()), 2) << "one attempt each, no retry";
    EXPECT_EQ(DeviceStatus(1).result, 1) << "still on the current endpoint";
    EXPECT_EQ(current->StopAndCountCalls(), 1);
}

TEST_F(ServiceExports, AFailedBindingCreationIsTracedOnceAndLaterCallsFailWithoutTheRuntime) {
    auto current = Start(Endpoint::Current);
    auto legacy = Start(Endpoint::Legacy);
    pal::testing::SetFault("RpcBindingFromStringBindingW", 1, RPC_S_INVALID_STRING_BINDING);
    EXPECT_EQ(DeviceStatus(1).result, 0);
    EXPECT_EQ(Traced(), std::vector<std::string>{BindingLine(Endpoint::Current, RPC_S_INVALID_STRING_BINDING)});
    pal::testing::ClearFaults();
    for (int i = 0; i < 2; ++i) {
        pal::testing::JournalBegin();
        EXPECT_EQ(DeviceStatus(1).result, 0);
        pal::testing::JournalEnd();
        // The missing binding fails as RPC_S_INVALID_BINDING before any runtime call, and that is no reason to
        // fail over.
        EXPECT_EQ(Attempts(pal::testing::JournalEntries()), 0);
        EXPECT_TRUE(BindingsCreated(pal::testing::JournalEntries()).empty()) << "never created again";
    }
    EXPECT_TRUE(Traced().empty());
    EXPECT_EQ(current->StopAndCountCalls(), 0);
    EXPECT_EQ(legacy->StopAndCountCalls(), 0) << "the selector stayed on the current endpoint";
}

TEST_F(ServiceExports, AServerThatIsNotTheExpectedPrincipalIsRefusedWithoutAFlip) {
    if (geteuid() != 0) GTEST_SKIP() << "running a service as another user needs root";
    passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(chown(rpcDirectory_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=nobody",
                                         "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "--"};
    std::vector<std::string> copy =
        directory_.CopyProgramForAnyUser("nobody-bin", AGENT_SERVICE_PATH, {WINPAL_HOST_PATH, WINPAL_PATH});
    asNobody.insert(asNobody.end(), copy.begin(), copy.end());
    auto impostor = Start(Endpoint::Current, {}, asNobody);
    pal::testing::JournalBegin();
    EXPECT_EQ(AgentRequest(1, {1}).result, 0);
    pal::testing::JournalEnd();
    EXPECT_EQ(Attempts(pal::testing::JournalEntries()), 1) << "access denied is no reason to fail over";
    EXPECT_EQ(impostor->StopAndCountCalls(), 0) << "nothing reached the impostor";
    ASSERT_EQ(chown(rpcDirectory_.c_str(), 0, 0), 0);
    auto current = Start(Endpoint::Current);
    EXPECT_EQ(AgentRequest(1, {1}).result, 1);
    EXPECT_EQ(current->StopAndCountCalls(), 1) << "the selector stayed on the current endpoint";
}

TEST_F(ServiceExports, ExceptionsOutsideTheRemoteCallAreTracedOnceAndHandled) {
    auto current = Start(Endpoint::Current);
    struct Case {
        const char* operation;
    } cases[] = {{"RpcStringBindingComposeW"}, {"EnterCriticalSection"}};
    for (const Case& c : cases) {
        pal::testing::SetRaisingFault(c.operation, 1, 0xC0000005);
        EXPECT_EQ(DeviceStatus(1).result, 0) << c.operation;
        EXPECT_EQ(pal::testing::FaultHits(c.operation), 1u) << c.operation;
        pal::testing::ClearFaults();
        std::vector<CapturedEvent> events = capture_->Drain();
        ASSERT_EQ(events.size(), 1u) << c.operation;
        EXPECT_EQ(events[0].Level(), TRACE_LEVEL_CRITICAL);
        std::string message = events[0].Message();
        std::string prefix = "[KelmAgentRpcClientNative] Exception Code=0xc0000005, Address=0x";
        EXPECT_EQ(message.compare(0, prefix.size(), prefix), 0) << message;
        EXPECT_EQ(message.size(), prefix.size() + 8 + 4) << message;
        EXPECT_EQ(message.substr(message.size() - 4), " :15") << message;
    }
    EXPECT_EQ(DeviceStatus(1).result, 1) << "the next call goes through";
}

// A socket that takes connections but whose server never binds them (it never accepts): the bind runs out of
// time, the endpoint counts as unavailable, and the call fails over as for an absent server.
TEST_F(ServiceExports, AServerThatNeverBindsIsUnavailableAndTheCallFailsOver) {
    ScopedSetting bindTimeout("PAL_RPC_BIND_TIMEOUT_MS", "1000");
    auto legacy = Start(Endpoint::Legacy);
    int stalled = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(stalled, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s/KelmVandrelRpcEndpointV3", rpcDirectory_.c_str());
    ASSERT_EQ(bind(stalled, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(stalled, 8), 0);
    pal::testing::JournalBegin();
    EXPECT_EQ(AgentRequest(1, {1}).result, 1);
    pal::testing::JournalEnd();
    EXPECT_EQ(Attempts(pal::testing::JournalEntries()), 2);
    EXPECT_EQ(legacy->StopAndCountCalls(), 1);
    close(stalled);
}

// A service that takes longer than the call timeout: the call fails, it may have run, so the selector stays.
TEST_F(ServiceExports, AServiceThatAnswersTooLateFailsTheCallWithoutAFlip) {
    setenv("PAL_RPC_CALL_TIMEOUT_MS", "200", 1);
    auto current = Start(Endpoint::Current, {"--fault", "slow=3000"});
    auto legacy = Start(Endpoint::Legacy);
    pal::testing::JournalBegin();
    EXPECT_EQ(DeviceStatus(1).result, 0);
    EXPECT_EQ(DeviceStatus(1).result, 0);
    pal::testing::JournalEnd();
    unsetenv("PAL_RPC_CALL_TIMEOUT_MS");
    EXPECT_EQ(Attempts(pal::testing::JournalEntries()), 2) << "one attempt each, no retry";
    EXPECT_EQ(legacy->StopAndCountCalls(), 0) << "the selector stayed on the current endpoint";
}

// A host that passes no `reply` faults in the module's own code, outside the remote call: the outer guard
// handles the access violation as on Windows, with its one critical line, and nothing reaches the service.
TEST_F(ServiceExports, ANullReplyIsAnAccessViolationTheOuterGuardHandles) {
    auto current = Start(Endpoint::Current);
    auto deviceStatus = module_->Get<BOOLEAN(void*, int, int*, BYTE*)>("RpcGetNBDeviceStatusFunc");
    auto deviceIdExist = module_->Get<BOOLEAN(void*, LPCWSTR, BYTE*)>("RpcDeviceIdExistFunc");
    auto agentRequest = module_->Get<BOOLEAN(void*, int, int, BYTE*, int*)>("RpcAgentRequestFunc");
    int status = 0;
    BYTE buffer[4] = {1, 2, 3, 4};
    struct Case {
        const char* name;
        std::function<BOOLEAN()> call;
    } cases[] = {
        {"RpcGetNBDeviceStatusFunc", [&] { return deviceStatus(nullptr, 1, &status, nullptr); }},
        {"RpcDeviceIdExistFunc", [&] { return deviceIdExist(nullptr, u"kelm", nullptr); }},
        {"RpcAgentRequestFunc", [&] { return agentRequest(nullptr, 1, 4, buffer, nullptr); }},
    };
    for (const Case& c : cases) {
        pal::testing::JournalBegin();
        EXPECT_EQ(c.call(), 0) << c.name;
        pal::testing::JournalEnd();
        EXPECT_EQ(Attempts(pal::testing::JournalEntries()), 0) << c.name;
        std::vector<CapturedEvent> events = capture_->Drain();
        // The binding's own line comes first, on the first call.
        events.erase(std::remove_if(events.begin(), events.end(),
                                    [](const CapturedEvent& event) { return event.Level() != TRACE_LEVEL_CRITICAL; }),
                     events.end());
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].Level(), TRACE_LEVEL_CRITICAL);
        std::string message = events[0].Message();
        std::string prefix = "[KelmAgentRpcClientNative] Exception Code=0xc0000005, Address=0x";
        EXPECT_EQ(message.compare(0, prefix.size(), prefix), 0) << message;
        EXPECT_EQ(message.substr(message.size() - 4), " :15") << message;
    }
    EXPECT_EQ(DeviceStatus(1).result, 1) << "the selector stayed where it was";
    EXPECT_EQ(current->StopAndCountCalls(), 1);
}

// A buffer the host cannot read faults inside the remote call: the inner guard hands the access violation back as
// the call's status, without a trace line and without a flip, and nothing is sent.
TEST_F(ServiceExports, AFaultOnTheCallersMemoryInsideTheCallIsTheCallsStatus) {
    if (kAddressSanitizer) {
        GTEST_SKIP() << "the frames the fault leaves behind keep their memory, which the leak checker reports";
    }
    auto current = Start(Endpoint::Current);
    void* unreadable = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(unreadable, MAP_FAILED);
    EXPECT_EQ(DeviceStatus(1).result, 1);
    Traced();
    int reply = 0x77;
    pal::testing::JournalBegin();
    EXPECT_EQ(module_->Get<BOOLEAN(void*, int, int, BYTE*, int*)>("RpcAgentRequestFunc")(
                  nullptr, 1, 64, static_cast<BYTE*>(unreadable), &reply),
              0);
    pal::testing::JournalEnd();
    EXPECT_EQ(reply, 0);
    EXPECT_EQ(Attempts(pal::testing::JournalEntries()), 1) << "no retry";
    EXPECT_TRUE(Traced().empty()) << "the inner guard writes no line";
    EXPECT_EQ(DeviceStatus(1).result, 1) << "still on the current endpoint";
    EXPECT_EQ(current->StopAndCountCalls(), 2) << "the faulting call sent nothing";
    munmap(unreadable, 4096);
}

// A `bufferSize` larger than the host's buffer, where the runtime sends the array straight from the caller's
// memory: the send fails on the unreadable part, and the call ends then with the access violation the copying
// would have met, instead of waiting for an answer to a request that never arrived whole.
TEST_F(ServiceExports, ABufferShorterThanItsSizeEndsTheCallAtOnce) {
    auto current = Start(Endpoint::Current);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto* pages = static_cast<BYTE*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
    BYTE* buffer = pages + page - 16;
    memset(buffer, 0x42, 16);
    EXPECT_EQ(DeviceStatus(1).result, 1);
    Traced();
    int reply = 0x77;
    pal::testing::JournalBegin();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(module_->Get<BOOLEAN(void*, int, int, BYTE*, int*)>("RpcAgentRequestFunc")(nullptr, 1, 4096, buffer,
                                                                                         &reply),
              0);
    // Against the call timeout of two minutes that the call waited out before.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    pal::testing::JournalEnd();
    EXPECT_EQ(reply, 0);
    EXPECT_EQ(Attempts(pal::testing::JournalEntries()), 1) << "no retry";
    EXPECT_TRUE(Traced().empty()) << "the inner guard writes no line";
    EXPECT_EQ(std::vector<BYTE>(buffer, buffer + 16), std::vector<BYTE>(16, 0x42)) << "nothing written back";
    EXPECT_EQ(DeviceStatus(1).result, 1) << "still on the current endpoint";
    EXPECT_EQ(current->StopAndCountCalls(), 2) << "the broken request was never served";
    munmap(pages, 2 * page);
}

TEST_F(ServiceExports, UnloadAfterAFailoverTearsDownInOrder) {
    auto legacy = Start(Endpoint::Legacy);
    pal::testing::JournalBegin();
    EXPECT_EQ(AgentRequest(1, {1}).result, 1);
    module_->Unload();
    pal::testing::JournalEnd();
    std::vector<std::string> journal = pal::testing::JournalEntries();

    auto argumentOf = [](const std::string& line) {
        std::string rest = line.substr(line.find(' ') + 1);
        return rest.substr(0, rest.find(' '));
    };
    std::vector<std::string> handles;  // current, then legacy, in order of creation
    std::string endpointLock;
    std::string traceLock;
    std::vector<std::string> teardown;
    for (const std::string& line : journal) {
        std::string name = line.substr(0, line.find(' '));
        if (name == "RpcBindingSetAuthInfoExW") handles.push_back(argumentOf(line));
        if (name == "InitializeCriticalSection" && endpointLock.empty()) endpointLock = argumentOf(line);
        if (name == "RpcBindingFree") {
            std::string handle = argumentOf(line);
            teardown.push_back(handle == handles.at(1) ? "legacy binding" : handle == handles.at(0) ? "current binding" : handle);
        }
        if (name == "DeleteCriticalSection") {
            teardown.push_back(argumentOf(line) == endpointLock ? "EndpointLock" : "TraceLock");
        }
        if (name == "EventUnregister") teardown.push_back("provider");
    }
    EXPECT_EQ(teardown, (std::vector<std::string>{"legacy binding", "current binding", "EndpointLock", "provider",
                                                  "TraceLock"}));
}

TEST_F(ServiceExports, InitializeAndCloseChangeNothing) {
    auto current = Start(Endpoint::Current);
    auto initialize = module_->Get<int()>("InitializeFunc");
    auto close = module_->Get<int()>("CloseRpcFunc");
    EXPECT_EQ(initialize(), 1);
    EXPECT_EQ(close(), 0);
    EXPECT_EQ(DeviceStatus(2).result, 1);
    pal::testing::JournalBegin();
    EXPECT_EQ(close(), 0);
    EXPECT_EQ(initialize(), 1);
    pal::testing::JournalEnd();
    EXPECT_TRUE(pal::testing::JournalEntries().empty()) << "no binding freed, no lock taken";
    EXPECT_EQ(DeviceStatus(2).result, 1);
    EXPECT_EQ(current->StopAndCountCalls(), 2);
}

}  // namespace
