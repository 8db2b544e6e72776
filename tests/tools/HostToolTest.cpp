// agent-host as a person runs it: arguments checked before the module loads, exit statuses, escaped output.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "ScratchDirectory.h"

namespace {

struct Result {
    int status;
    std::string out;
    std::string err;
};

Result RunTool(std::vector<std::string> arguments) {
    ChildProcess child(arguments);
    child.CloseInput();
    Result result;
    result.status = child.Wait();
    result.out = child.Output();
    result.err = child.ErrorOutput();
    return result;
}

Result RunHost(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {AGENT_HOST_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunTool(command);
}

class HostTool : public ::testing::Test {
protected:
    void SetUp() override {
        Result sign = RunTool({AGENT_SIGN_PATH, "index", "--key", TEST_KEY0, "--body",
                               scratch_.WriteFile("body", "device-index v1\n"), "--out", signed_});
        ASSERT_EQ(sign.status, 0) << sign.err;
        ASSERT_EQ(system(("cp '" + signed_ + "' '" + tampered_ + "' && printf X | dd of='" + tampered_ +
                          "' bs=1 seek=548 conv=notrunc status=none")
                             .c_str()),
                  0);
    }
    ScratchDirectory scratch_{"agent-host-test"};
    const std::string signed_ = scratch_ / "signed.idx";
    const std::string tampered_ = scratch_ / "tampered.idx";
};

TEST_F(HostTool, ExitStatusSaysWhetherEveryCallSucceeded) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::vector<std::string> printed;
        std::vector<std::string> notPrinted;
    };
    const Case cases[] = {
        {{"verify-index", signed_}, 0, {"KELMIndexFileVerification(" + signed_ + ") -> 1", "unloaded"}, {}},
        {{"verify-index", tampered_, "initialize"},
         1,
         {"KELMIndexFileVerification(" + tampered_ + ") -> 0", "stopping: verify-index failed", "unloaded"},
         {"InitializeFunc"}},
        {{"--keep-going", "verify-index", tampered_, "initialize"},
         1,
         {"-> 0", "InitializeFunc -> 1", "unloaded"},
         {"stopping"}},
        {{"-k", "verify-index", signed_, "initialize", "close"}, 0, {"-> 1", "CloseRpcFunc -> 0"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        Result result = RunHost(c.arguments);
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        for (const std::string& text : c.printed) EXPECT_NE(result.out.find(text), std::string::npos) << result.out;
        for (const std::string& text : c.notPrinted) EXPECT_EQ(result.out.find(text), std::string::npos) << result.out;
    }
}

// A mistake anywhere on the command line is found before the module is loaded and any command runs.
TEST_F(HostTool, ArgumentsAreCheckedBeforeTheModuleLoads) {
    struct Case {
        std::vector<std::string> arguments;
        const char* message;
    };
    const Case cases[] = {
        {{"initialize", "bogus"}, "unknown command 'bogus'"},
        {{"initialize", "device-status", "1"}, "device-status needs CODE and STATUS"},
        {{"initialize", "device-status", "1", "x"}, "device-status needs CODE and STATUS"},
        {{"initialize", "verify-signature", "/nonexistent.sig", "00", "0"}, "cannot read the signature file"},
        {{"initialize", "request", "1"}, "request needs CODE"},
        {{"--hex", "initialize", "request", "1", "abc"}, "is not hexadecimal bytes"},
        {{"initialize", "sleep", "-1"}, "sleep needs MILLISECONDS"},
        {{"initialize", "trace"}, "trace needs TEXT"},
        {{}, "no command given"},
        {{"--bogus", "initialize"}, "unknown option '--bogus'"},
        {{"initialize", "--module", "x"}, "options come before the commands"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        Result result = RunHost(c.arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "") << "nothing ran";
    }
}

TEST_F(HostTool, CommandLineTextIsShownEscapedAndRequestDataMayBeHex) {
    Result result = RunHost({"--keep-going", "--hex", "device-id", "caf\xc3\xa9 \"x\"\\", "request", "1", "00ff7f",
                             "verify-index", scratch_ / "line\nbreak"});
    EXPECT_EQ(result.status, 1) << "no service answers here";
    EXPECT_NE(result.out.find("RpcDeviceIdExistFunc(caf\\u00e9 \\u0022x\\u0022\\u005c) -> 0"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("RpcAgentRequestFunc(1, 3 bytes) -> 0 reply=0 buffer=00ff7f"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("/line\\u000abreak) -> 0"), std::string::npos) << result.out;
}

// Numbers are read as the service reads its registry: decimal, a leading zero changing nothing, or 0x hexadecimal.
TEST_F(HostTool, NumbersMeanWhatTheRegistrySays) {
    ScopedSetting rpcDirectory("PAL_NCALRPC_DIR", scratch_.MakeDirectory("rpc"));
    ChildProcess service({AGENT_SERVICE_PATH, "--registry",
                          scratch_.WriteFile("devices", "device 8 80\ndevice 10 100\ndevice 0x10 160\ndevice -1 1\n")});
    ASSERT_TRUE(service.WaitForError("listening on")) << service.ErrorOutput();
    Result result = RunHost({"device-status", "010", "0", "device-status", "0x10", "0", "device-status", "0xFFFFFFFF",
                             "0", "sleep", "0010"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    for (const char* expected : {"RpcGetNBDeviceStatusFunc(10) -> 1 reply=1 deviceStatus=100",
                                 "RpcGetNBDeviceStatusFunc(16) -> 1 reply=1 deviceStatus=160",
                                 "RpcGetNBDeviceStatusFunc(-1) -> 1 reply=1 deviceStatus=1"}) {
        EXPECT_NE(result.out.find(expected), std::string::npos) << result.out;
    }
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(), 0) << service.ErrorOutput();
}

// Below a call that returned 0, standard error says why: the runtime's events with their status named, the
// module's lines of that call; heard by a session of the host's own, which it removes again.
TEST_F(HostTool, AFailedCallIsFollowedByItsReasons) {
    ScratchDirectory temporary("agent-host-tmp");
    ScopedSetting tmpdir("TMPDIR", temporary.Path());
    ScopedSetting rpcDirectory("PAL_NCALRPC_DIR", scratch_.MakeDirectory("rpc"));
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> reasons;  // in standard error, in order
    };
    const Case cases[] = {
        {{"device-status", "1", "0"},
         {"  reason: WinPal-Rpc ConnectFailed endpoint=\"KelmVandrelRpcEndpointV3\" socket=\"" + scratch_.Path() +
              "/rpc/KelmVandrelRpcEndpointV3\" status=1722 (RPC_S_SERVER_UNAVAILABLE: The RPC server is "
              "unavailable.) reason=\"No such file or directory\"\n",
          "  reason: WinPal-Rpc ConnectFailed endpoint=\"KelmVandrelRpcEndpoint\" "}},
        {{"-k", "verify-index", signed_, "verify-index", scratch_ / "missing.idx"},
         {"  reason: KELMPylox: \"[TavIndexVerify] Start to verify file", "Can't open " + scratch_ / "missing.idx"}},
        {{"--quiet", "verify-index", scratch_ / "missing.idx"}, {}},
        {{"verify-index", signed_}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        Result result = RunHost(c.arguments);
        size_t at = 0;
        for (const std::string& reason : c.reasons) {
            at = result.err.find(reason, at);
            EXPECT_NE(at, std::string::npos) << reason << "\n" << result.err;
        }
        if (c.reasons.empty()) {
            EXPECT_EQ(result.err.find("reason:"), std::string::npos) << result.err;
        }
        // The lines of a call that succeeded are no reason for the next one's failure.
        EXPECT_EQ(result.err.find("opened successfully"), std::string::npos) << result.err;
        EXPECT_TRUE(DirectoryEntries(temporary.Path()).empty()) << "the host's own session left files behind";
    }
}

TEST_F(HostTool, HelpAndVersion) {
    Result help = RunHost({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* text : {"Usage: agent-host [OPTIONS] COMMAND", "--keep-going", "--hex", "verify-signature",
                             "Exit status: 0"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }
    Result version = RunHost({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("agent-host 1.", 0), 0u) << version.out;
}

}  // namespace
