// The RPC runtime's own provider tells a user why a service export returned 0: agent-trace on WinPal-Rpc while
// agent-host calls a service that is missing, refuses the interface, or answers with a fault.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "ScratchDirectory.h"

namespace {

struct Case {
    std::vector<std::string> serviceOptions;  // empty: no service at all
    std::vector<std::string> expected;        // JSON fragments of the runtime's events, in any order
};

TEST(RuntimeEvents, SayWhyAServiceCallFailed) {
    ScratchDirectory scratch("agent-runtime-events");
    const std::string directory = scratch.Path();
    ScopedSetting rpcDirectory("PAL_NCALRPC_DIR", scratch.MakeDirectory("rpc"));
    scratch.WriteFile("devices", "device 1 1\n");
    const std::string user = std::to_string(getuid());
    const Case cases[] = {
        {{},
         {"\"event\":\"ConnectFailed\",\"id\":1,\"level\":2",
          "\"endpoint\":\"KelmVandrelRpcEndpointV3\",\"socket\":\"" + directory +
              "/rpc/KelmVandrelRpcEndpointV3\",\"status\":1722,\"reason\":\"No such file or directory\"",
          "\"endpoint\":\"KelmVandrelRpcEndpoint\",\"socket\":"}},
        {{"--fault", "refuse-interface"},
         {"\"event\":\"ServerIdentity\",\"id\":2,\"level\":4", "\"serverUid\":" + user,
          "\"principalUid\":" + user + ",\"status\":0", "\"event\":\"BindRefused\"",
          "\"endpoint\":\"KelmVandrelRpcEndpointV3\",\"status\":1717"}},
        {{"--fault", "fault-status=1783,0"},
         {"\"event\":\"FaultReceived\",\"id\":4,\"level\":2",
          "\"endpoint\":\"KelmVandrelRpcEndpointV3\",\"opnum\":0,\"status\":1783,\"wireStatus\":1783}"}},
        // nca_s_fault_user_defined has no RPC status: the caller sees it as it is, and the event says so.
        {{"--fault", "fault-status=469762081,0"},
         {"\"status\":469762081,\"wireStatus\":469762081,"
          "\"note\":\"an NCA status without an RPC status, passed on as it is\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.serviceOptions));
        std::unique_ptr<ChildProcess> service;
        if (!c.serviceOptions.empty()) {
            std::vector<std::string> arguments = {AGENT_SERVICE_PATH, "--registry", directory + "/devices"};
            arguments.insert(arguments.end(), c.serviceOptions.begin(), c.serviceOptions.end());
            service = std::make_unique<ChildProcess>(arguments);
            ASSERT_TRUE(service->WaitForError("listening on")) << service->ErrorOutput();
        }
        ChildProcess trace({AGENT_TRACE_PATH, "--provider", "WinPal-Rpc", "--json", "--timeout", "3"});
        ASSERT_TRUE(trace.WaitForError("listening: WinPal-Rpc {22c38148-f3c1-5013-e54d-7b31301e6710}"))
            << trace.ErrorOutput();
        ChildProcess host({AGENT_HOST_PATH, "device-status", "1", "0"});
        EXPECT_EQ(host.Wait(), 1) << host.Output() << host.ErrorOutput();
        for (const std::string& fragment : c.expected) {
            EXPECT_TRUE(trace.WaitForOutput(fragment, 5000)) << fragment << "\n" << trace.Output();
        }
        trace.Signal(SIGINT);
        trace.Wait();
    }
}

}  // namespace
