// The trace consumer and the host CLI as a person runs them: two real processes meeting through a session.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "ChildProcess.h"

namespace {

const char kLoadLine[] = "[dllmain] OstrevanAgent RPC Client module V1.1 loaded! :12";

TEST(ConsumerEndToEnd, PrintsTheLoadLineOfAHostStartedAfterIt) {
    ChildProcess consumer({AGENT_TRACE_PATH, "--provider", "KELMPylox", "--level", "4"});
    ASSERT_TRUE(consumer.Started());
    ASSERT_TRUE(consumer.WaitForError("listening")) << consumer.ErrorOutput();

    ChildProcess host({AGENT_HOST_PATH, "initialize", "trace", "from the host", "close"});
    ASSERT_TRUE(host.Started());
    EXPECT_EQ(host.Wait(), 0) << host.Output() << host.ErrorOutput();

    EXPECT_TRUE(consumer.WaitForOutput(kLoadLine)) << consumer.Output();
    EXPECT_TRUE(consumer.WaitForOutput("from the host :23")) << consumer.Output();
    EXPECT_TRUE(consumer.WaitForOutput("unloaded! :19")) << consumer.Output();
    consumer.Signal(SIGINT);
    EXPECT_EQ(consumer.Wait(), 0);
    EXPECT_NE(consumer.ErrorOutput().find("lost events: 0"), std::string::npos) << consumer.ErrorOutput();
}

TEST(ConsumerEndToEnd, PrintsTraceOutputOfAHostStartedBeforeIt) {
    // The host traces again and again after the consumer starts: the enable notification reaches it on the
    // platform's own thread, at a moment the test cannot know.
    std::vector<std::string> arguments = {AGENT_HOST_PATH, "wait"};
    for (int i = 0; i < 100; ++i) {
        arguments.insert(arguments.end(), {"trace", "host was here first", "sleep", "100"});
    }
    ChildProcess host(arguments);
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(host.WaitForOutput("waiting")) << host.Output() << host.ErrorOutput();

    ChildProcess consumer({AGENT_TRACE_PATH, "--provider", "KELMPylox", "--level", "4", "--json", "--count", "1"});
    ASSERT_TRUE(consumer.Started());
    ASSERT_TRUE(consumer.WaitForError("listening")) << consumer.ErrorOutput();
    host.WriteLine("go");

    EXPECT_TRUE(consumer.WaitForOutput("host was here first :23", 15000)) << consumer.Output();
    EXPECT_EQ(consumer.Wait(), 0) << consumer.ErrorOutput();
    EXPECT_NE(consumer.Output().find("\"SwAgt\""), std::string::npos) << consumer.Output();
    EXPECT_EQ(consumer.Output().find(kLoadLine), std::string::npos) << "the load line came before the session";
    host.Signal(SIGTERM);
    host.Wait();
}

}  // namespace
