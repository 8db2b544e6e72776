// The trace consumer agent-trace as a real process: readiness, live text and JSON lines, and its end.
#include <signal.h>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "TraceProviders.h"

namespace {

const GUID kGuid = pal::ProviderGuidFromName("KELMPylox");
const std::vector<BYTE> kTraits = {0x0C, 0x00, 'K', 'E', 'L', 'M', 'P', 'y', 'l', 'o', 'x', 0x00};
const std::vector<BYTE> kMetadata = {0x0E, 0x00, 0x00, 'S', 'w', 'A', 'g', 't', 0x00, 'm', 's', 'g', 0x00, 0x01};

std::vector<BYTE> Utf16(const std::string& ascii) {
    std::vector<BYTE> bytes;
    for (char c : ascii) bytes.insert(bytes.end(), {static_cast<BYTE>(c), 0});
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

void WriteMessage(REGHANDLE handle, UCHAR level, USHORT id, const std::string& message) {
    ASSERT_EQ(WriteEvent(handle, level, id,
                         {{EVENT_DATA_DESCRIPTOR_TYPE_PROVIDER_METADATA, kTraits},
                          {EVENT_DATA_DESCRIPTOR_TYPE_EVENT_METADATA, kMetadata},
                          {EVENT_DATA_DESCRIPTOR_TYPE_NONE, Utf16(message)}}),
              ERROR_SUCCESS);
}

class AgentTraceTool : public ::testing::Test {
protected:
    ScopedSessionsDirectory directory_;
};

TEST_F(AgentTraceTool, PrintsEventsAsTextUntilInterrupted) {
    ChildProcess tool({AGENT_TRACE_PATH, "--provider", "KELMPylox", "--level", "4", "--session", "tool-text"});
    ASSERT_TRUE(tool.WaitForError("listening: KELMPylox {97c61da1-18c7-51a6-63cd-67819820b06a} level 4"))
        << tool.ErrorOutput();
    TestProvider provider(kGuid, nullptr);
    WriteMessage(provider.Handle(), TRACE_LEVEL_CRITICAL, 17, "first \"quoted\"");
    ASSERT_TRUE(tool.WaitForOutput(" KELMPylox SwAgt id=17 level=1 msg=\"first \\\"quoted\\\"\"")) << tool.Output();
    WriteMessage(provider.Handle(), TRACE_LEVEL_VERBOSE, 99, "too verbose");
    WriteMessage(provider.Handle(), TRACE_LEVEL_INFORMATION, 95, "second");
    ASSERT_TRUE(tool.WaitForOutput("SwAgt id=95 level=4 msg=\"second\"")) << tool.Output();

    tool.Signal(SIGINT);
    EXPECT_EQ(tool.Wait(), 0);
    EXPECT_EQ(tool.Output().find("too verbose"), std::string::npos) << "level 5 passed a level 4 session";
    EXPECT_NE(tool.ErrorOutput().find("lost events: 0"), std::string::npos) << tool.ErrorOutput();
    EXPECT_TRUE(directory_.Files().empty()) << "the session left files behind";
}

TEST_F(AgentTraceTool, PrintsJsonLinesAndStopsAfterTheCount) {
    ChildProcess tool({AGENT_TRACE_PATH, "--provider", "{97C61DA1-18C7-51A6-63CD-67819820B06A}", "--level", "0",
                       "--json", "--count", "2"});
    ASSERT_TRUE(tool.WaitForError("listening")) << tool.ErrorOutput();
    TestProvider provider(kGuid, nullptr);
    WriteMessage(provider.Handle(), TRACE_LEVEL_WARNING, 43, "one");
    WriteMessage(provider.Handle(), TRACE_LEVEL_ERROR, 69, "two\nlines");
    EXPECT_EQ(tool.Wait(), 0) << tool.ErrorOutput();
    EXPECT_NE(tool.Output().find("\"provider\":\"KELMPylox\",\"providerGuid\":\"97c61da1-18c7-51a6-63cd-67819820b06a\","
                                 "\"event\":\"SwAgt\",\"id\":43,\"level\":3"),
              std::string::npos)
        << tool.Output();
    EXPECT_NE(tool.Output().find("\"fields\":{\"msg\":\"two\\nlines\"}}\n"), std::string::npos) << tool.Output();
    EXPECT_NE(tool.ErrorOutput().find("lost events: 0"), std::string::npos) << tool.ErrorOutput();
}

TEST_F(AgentTraceTool, UndecodableEventsAreShownNotDropped) {
    ChildProcess tool({AGENT_TRACE_PATH, "--provider", "KELMPylox", "--count", "1"});
    ASSERT_TRUE(tool.WaitForError("listening")) << tool.ErrorOutput();
    TestProvider provider(kGuid, nullptr);
    ASSERT_EQ(WriteEvent(provider.Handle(), TRACE_LEVEL_CRITICAL, 5, {{0, {1, 2, 3}}}), ERROR_SUCCESS);
    EXPECT_EQ(tool.Wait(), 0);
    EXPECT_NE(tool.Output().find("KELMPylox (undecoded) id=5 level=1 error="), std::string::npos) << tool.Output();
}

TEST_F(AgentTraceTool, UsageErrorsAndHelp) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* expected;  // in standard output for help, else in standard error
    };
    const Case kCases[] = {
        {{"--help"}, 0, "--provider NAME|GUID"},
        {{}, 2, "no provider given"},
        {{"--provider", "KELMPylox", "--level", "256"}, 2, "--level needs a level"},
        {{"--provider", "KELMPylox", "--count", "0"}, 2, "--count needs a positive number"},
        {{"--provider", "KELMPylox", "--bogus"}, 2, "unknown option '--bogus'"},
        {{"--provider", "KELMPylox", "--session", "../x"}, 1, "invalid session name"},
    };
    for (const Case& c : kCases) {
        std::vector<std::string> arguments = {AGENT_TRACE_PATH};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        SCOPED_TRACE(c.expected);
        ChildProcess tool(arguments);
        EXPECT_EQ(tool.Wait(), c.status);
        const std::string& text = c.status == 0 ? tool.Output() : tool.ErrorOutput();
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    }
}

TEST_F(AgentTraceTool, TimeoutEndsTheSession) {
    ChildProcess tool({AGENT_TRACE_PATH, "--provider", "KELMPylox", "--timeout", "0.2"});
    EXPECT_EQ(tool.Wait(), 0);
    EXPECT_NE(tool.ErrorOutput().find("lost events: 0"), std::string::npos) << tool.ErrorOutput();
}

}  // namespace
