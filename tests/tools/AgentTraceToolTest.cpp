// The trace consumer agent-trace as a real process: readiness, live text and JSON lines, and its end.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "ScratchDirectory.h"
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

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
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
    ASSERT_TRUE(tool.WaitForOutput(" KELMPylox SwAgt id=17 level=1 pid=" + std::to_string(getpid()) + " tid="))
        << tool.Output();
    EXPECT_NE(tool.Output().find(" msg=\"first \\\"quoted\\\"\"\n"), std::string::npos) << tool.Output();
    WriteMessage(provider.Handle(), TRACE_LEVEL_VERBOSE, 99, "too verbose");
    WriteMessage(provider.Handle(), TRACE_LEVEL_INFORMATION, 95, "second");
    ASSERT_TRUE(tool.WaitForOutput("msg=\"second\"")) << tool.Output();
    EXPECT_NE(tool.Output().find("SwAgt id=95 level=4 pid="), std::string::npos) << tool.Output();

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
    EXPECT_NE(tool.Output().find("KELMPylox (undecoded) id=5 level=1 pid="), std::string::npos) << tool.Output();
}

TEST_F(AgentTraceTool, UsageErrorsAndHelp) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* expected;  // in standard output for help, else in standard error
    };
    const Case kCases[] = {
        {{"--help"}, 0, "--provider NAME|GUID"},
        {{"--version"}, 0, "agent-trace 1."},
        {{}, 2, "no provider given"},
        {{"--provider", "KELMPylox", "--level", "256"}, 2, "--level: Value 256 not in range 0 to 255"},
        {{"--provider", "KELMPylox", "--level", "-1"}, 2, "--level: '-1' is not an unsigned number"},
        {{"--provider", "KELMPylox", "--count", "0"}, 2, "--count: needs a positive number"},
        {{"--provider", "{97c61da1-18c7-51a6-63cd-67819820b06}"}, 2, "not a GUID"},
        {{"--provider", "97c61da1-18c7-51a6-63cd-67819820b06x"}, 2, "not a GUID"},
        {{"--provider", "KELMPylox", "stray"}, 2, "not expected: stray"},
        {{"--read", "a", "--write", "b"}, 2, "--write excludes --read"},
        {{"--provider", "dead-beef"}, 2, "not a GUID"},
        {{"--provider", "KELMPylox", "--bogus"}, 2, "not expected: --bogus"},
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

// A reader that goes away ends the consumer as a closed pipe ends any filter, at once and with the session closed;
// any other failed write ends it with status 1 and the reason.
TEST_F(AgentTraceTool, OutputThatCannotBeWrittenEndsTheSession) {
    const std::string tool = AGENT_TRACE_PATH;
    struct Case {
        const char* shell;   // runs "$0" (the tool) as a user would
        int eventsWritten;   // a closed pipe must end the tool even when no further event comes
        const char* status;  // what the shell prints at the end
        const char* error;   // in standard error
    };
    const Case cases[] = {
        {"\"$0\" --provider KELMPylox | head -n 1; echo \"status ${PIPESTATUS[0]}\"", 1, "status 141", ""},
        {"\"$0\" --provider KELMPylox | head -n 1; echo \"status ${PIPESTATUS[0]}\"", 3, "status 141", ""},
        {"\"$0\" --provider KELMPylox >/dev/full; echo \"status $?\"", 1, "status 1",
         "cannot write to standard output: No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shell + std::string(", events: ") + std::to_string(c.eventsWritten));
        ChildProcess shell({"/bin/bash", "-c", c.shell, tool});
        ASSERT_TRUE(shell.WaitForError("listening")) << shell.ErrorOutput();
        TestProvider provider(kGuid, nullptr);
        for (int i = 0; i < c.eventsWritten; ++i) WriteMessage(provider.Handle(), TRACE_LEVEL_CRITICAL, 17, "event");
        EXPECT_TRUE(shell.WaitForOutput(c.status, 5000)) << shell.Output() << shell.ErrorOutput();
        EXPECT_EQ(shell.Wait(), 0);
        EXPECT_NE(shell.ErrorOutput().find(c.error), std::string::npos) << shell.ErrorOutput();
        EXPECT_TRUE(directory_.Files().empty()) << "the session left files behind";
    }
}

TEST_F(AgentTraceTool, FiltersSelectByProcessEventIdAndText) {
    const std::string self = std::to_string(getpid());
    struct Case {
        std::vector<std::string> filters;
        std::vector<std::string> printed;  // messages, in order
    };
    const Case cases[] = {
        {{"--event-id", "95"}, {"two", "three keep"}},
        {{"--event-id", "17", "--event-id", "95"}, {"one keep", "two", "three keep"}},
        {{"--match", "keep"}, {"one keep", "three keep"}},
        {{"--match", "keep", "--event-id=95"}, {"three keep"}},
        {{"--pid", self, "--match", "two"}, {"two"}},
        {{"--pid", "1"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.filters));
        std::vector<std::string> arguments = {AGENT_TRACE_PATH, "-pKELMPylox", "--timeout", "0.6"};
        arguments.insert(arguments.end(), c.filters.begin(), c.filters.end());
        ChildProcess tool(arguments);
        ASSERT_TRUE(tool.WaitForError("listening")) << tool.ErrorOutput();
        TestProvider provider(kGuid, nullptr);
        WriteMessage(provider.Handle(), TRACE_LEVEL_CRITICAL, 17, "one keep");
        WriteMessage(provider.Handle(), TRACE_LEVEL_INFORMATION, 95, "two");
        WriteMessage(provider.Handle(), TRACE_LEVEL_INFORMATION, 95, "three keep");
        EXPECT_EQ(tool.Wait(), 0) << tool.ErrorOutput();
        std::string expected;
        for (const std::string& message : c.printed) expected += "msg=\"" + message + "\"\n";
        std::string printed;
        for (size_t at = tool.Output().find(" msg="); at != std::string::npos;
             at = tool.Output().find(" msg=", at + 1)) {
            printed += tool.Output().substr(at + 1, tool.Output().find('\n', at) - at);
        }
        EXPECT_EQ(printed, expected) << tool.Output();
    }
}

// A recording prints again through the same printers, and becomes a timeline with a track per thread.
TEST_F(AgentTraceTool, RecordingReplaysAndBecomesATimeline) {
    ScratchDirectory files("agent-trace-files");
    const std::string recording = files / "events.rec";
    ChildProcess live({AGENT_TRACE_PATH, "--provider", "KELMPylox", "--level", "0", "--count", "3", "--write",
                       recording});
    ASSERT_TRUE(live.WaitForError("listening")) << live.ErrorOutput();
    TestProvider provider(kGuid, nullptr);
    WriteMessage(provider.Handle(), TRACE_LEVEL_CRITICAL, 17, "first");
    ASSERT_EQ(WriteEvent(provider.Handle(), TRACE_LEVEL_CRITICAL, 5, {{0, {1, 2, 3}}}), ERROR_SUCCESS);
    WriteMessage(provider.Handle(), TRACE_LEVEL_VERBOSE, 99, "third \"quoted\"");
    ASSERT_EQ(live.Wait(), 0) << live.ErrorOutput();

    ChildProcess replay({AGENT_TRACE_PATH, "--read", recording, "--provider", "KELMPylox"});
    EXPECT_EQ(replay.Wait(), 0) << replay.ErrorOutput();
    EXPECT_EQ(replay.Output(), live.Output());
    ChildProcess filtered({AGENT_TRACE_PATH, "--read", recording, "--event-id", "99", "--json"});
    EXPECT_EQ(filtered.Wait(), 0) << filtered.ErrorOutput();
    EXPECT_NE(filtered.Output().find("\"id\":99,\"level\":5,\"pid\":" + std::to_string(getpid())), std::string::npos)
        << filtered.Output();
    EXPECT_EQ(std::count(filtered.Output().begin(), filtered.Output().end(), '\n'), 1) << filtered.Output();

    const std::string timeline = files / "timeline.json";
    ChildProcess chrome({AGENT_TRACE_PATH, "--read", recording, "--chrome-trace", timeline});
    EXPECT_EQ(chrome.Wait(), 0) << chrome.ErrorOutput();
    std::string json = ReadFile(timeline);
    EXPECT_EQ(json.rfind("{\"displayTimeUnit\":\"ms\",\"traceEvents\":[", 0), 0u) << json;
    EXPECT_NE(json.find("\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":" + std::to_string(getpid())), std::string::npos)
        << json;
    EXPECT_NE(json.find("\"ph\":\"i\",\"s\":\"t\",\"name\":\"SwAgt\",\"cat\":\"KELMPylox\""), std::string::npos)
        << json;
    EXPECT_NE(json.find("\"args\":{\"msg\":\"third \\\"quoted\\\"\"}"), std::string::npos) << json;
    EXPECT_NE(json.find("\"name\":\"(undecoded)\""), std::string::npos) << json;
    EXPECT_EQ(json.substr(json.size() - 4), "\n]}\n");

    ChildProcess bad({AGENT_TRACE_PATH, "--read", files.WriteFile("not-a-recording", "hello\n")});
    EXPECT_EQ(bad.Wait(), 1);
    EXPECT_NE(bad.ErrorOutput().find("is not a recording of agent-trace"), std::string::npos) << bad.ErrorOutput();
    std::string cut = ReadFile(recording);
    ChildProcess damaged({AGENT_TRACE_PATH, "--read", files.WriteFile("cut.rec", cut.substr(0, cut.size() - 3))});
    EXPECT_EQ(damaged.Wait(), 1);
    EXPECT_NE(damaged.ErrorOutput().find("is damaged or cut short"), std::string::npos) << damaged.ErrorOutput();
}

// Events dropped while the consumer could not keep up show as a line where the gap was noticed.
TEST_F(AgentTraceTool, LostEventsShowInTheStream) {
    ChildProcess tool({AGENT_TRACE_PATH, "--provider", "KELMPylox"});
    ASSERT_TRUE(tool.WaitForError("listening")) << tool.ErrorOutput();
    TestProvider provider(kGuid, nullptr);
    tool.Signal(SIGSTOP);
    // A full buffer drops the event and says so to the writer.
    for (int i = 0; i < 60000; ++i) {
        WriteEvent(provider.Handle(), TRACE_LEVEL_CRITICAL, 17,
                   {{EVENT_DATA_DESCRIPTOR_TYPE_PROVIDER_METADATA, kTraits},
                    {EVENT_DATA_DESCRIPTOR_TYPE_EVENT_METADATA, kMetadata},
                    {EVENT_DATA_DESCRIPTOR_TYPE_NONE, Utf16("flood")}});
    }
    tool.Signal(SIGCONT);
    bool after = false;
    for (int i = 0; i < 200 && !after; ++i) {
        WriteEvent(provider.Handle(), TRACE_LEVEL_CRITICAL, 17,
                   {{EVENT_DATA_DESCRIPTOR_TYPE_PROVIDER_METADATA, kTraits},
                    {EVENT_DATA_DESCRIPTOR_TYPE_EVENT_METADATA, kMetadata},
                    {EVENT_DATA_DESCRIPTOR_TYPE_NONE, Utf16("after the flood")}});
        after = tool.WaitForOutput("after the flood", 100);
    }
    ASSERT_TRUE(after);
    tool.Signal(SIGINT);
    EXPECT_EQ(tool.Wait(), 0);
    const std::string out = "\n" + tool.Output();
    size_t gap = out.find("\nlost events: ");
    ASSERT_NE(gap, std::string::npos) << tool.ErrorOutput();
    EXPECT_LT(gap, out.find("after the flood"));
    unsigned long long inStream = 0;
    for (size_t at = gap; at != std::string::npos; at = out.find("\nlost events: ", at + 1)) {
        inStream += std::stoull(out.substr(at + 14));
    }
    EXPECT_NE(tool.ErrorOutput().find("lost events: " + std::to_string(inStream) + "\n"), std::string::npos)
        << "the total at the end is the sum of the gaps: " << inStream << "\n" << tool.ErrorOutput();
}

TEST_F(AgentTraceTool, TimeoutEndsTheSession) {
    ChildProcess tool({AGENT_TRACE_PATH, "--provider", "KELMPylox", "--timeout", "0.2"});
    EXPECT_EQ(tool.Wait(), 0);
    EXPECT_NE(tool.ErrorOutput().find("lost events: 0"), std::string::npos) << tool.ErrorOutput();
}

}  // namespace
