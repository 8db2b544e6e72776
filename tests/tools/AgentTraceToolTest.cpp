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
#include "etw/wire/wire.h"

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

// Whether a strict JSON parser (Python's) reads the whole file.
bool ParsesAsJson(const std::string& path) {
    return system(("python3 -c 'import json, sys; json.load(open(sys.argv[1]))' '" + path + "'").c_str()) == 0;
}

// Whether the process reached the stopped state within a few seconds.
bool WaitUntilStopped(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        size_t end = stat.rfind(')');
        if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T') return true;
        usleep(10000);
    }
    return false;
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
        {{"--provider", "KELMPylox", "--level", "6"}, 2, "--level: '6' is not a level (0 to 5)"},
        {{"--provider", "KELMPylox", "--level", "256"}, 2, "--level: '256' is not a level (0 to 5)"},
        {{"--provider", "KELMPylox", "--level", "-1"}, 2, "--level: '-1' is not an unsigned number"},
        {{"--provider", "KELMPylox", "--count", "0"}, 2, "--count: needs a positive number"},
        {{"--provider", "{97c61da1-18c7-51a6-63cd-67819820b06}"}, 2, "not a GUID"},
        {{"--provider", "97c61da1-18c7-51a6-63cd-67819820b06x"}, 2, "not a GUID"},
        {{"--provider", "KELMPylox", "stray"}, 2, "unexpected argument 'stray'"},
        {{"--read", "a", "--write", "b"}, 2, "--write excludes --read"},
        {{"--read", "a", "--session", "b"}, 2, "--session excludes --read"},
        {{"--provider", "dead-beef"}, 2, "not a GUID"},
        {{"--provider", "KELMPylox", "--bogus"}, 2, "unknown option '--bogus'"},
        {{"--provider", "KELMPylox", "--session", "../x"}, 2, "--session: '../x' is not a session name"},
        {{"--provider", "KELMPylox", "--session", "a b"}, 2, "--session: 'a b' is not a session name"},
        {{"--provider", "KELMPylox", "--pid", "08x"}, 2, "--pid: '08x' is not an unsigned number"},
        {{"--provider", "KELMPylox", "--buffer-size", "1K"}, 2,
         "--buffer-size: a buffer of 1024 bytes is smaller than 256 KiB, the least that holds the largest event"},
        {{"--provider", "KELMPylox", "--buffer-size", "128M"}, 2,
         "--buffer-size: a buffer of 134217728 bytes is larger than 64 MiB"},
        {{"--provider", "KELMPylox", "--buffer-size", "3MiB"}, 2,
         "--buffer-size: a buffer of 3145728 bytes is not a power of two"},
        {{"--provider", "KELMPylox", "--buffer-size", "4X"}, 2,
         "--buffer-size: '4X' is not a size (bytes, or a number with K, M or G)"},
        {{"--provider", "KELMPylox", "--buffer-size", "-4M"}, 2, "--buffer-size: '-4M' is not a size"},
        {{"--provider", "KELMPylox", "--buffer-size", "99999999999G"}, 2, "--buffer-size: '99999999999G' is not a size"},
        {{"--read", "a", "--buffer-size", "4M"}, 2, "--buffer-size excludes --read"},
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
        {{"--pid", "00" + self}, {"one keep", "two", "three keep"}},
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

// A recording prints again through the same printers and filters, and becomes a timeline with a track per
// process and thread, named after them, and each event named by its text.
TEST_F(AgentTraceTool, RecordingReplaysAndBecomesATimeline) {
    ScratchDirectory files("agent-trace-files");
    const std::string recording = files / "events.rec";
    ChildProcess live({AGENT_TRACE_PATH, "--provider", "KELMPylox", "--level", "0", "--count", "3", "--write",
                       recording});
    ASSERT_TRUE(live.WaitForError("listening")) << live.ErrorOutput();
    TestProvider provider(kGuid, nullptr);
    WriteMessage(provider.Handle(), TRACE_LEVEL_CRITICAL, 17, "first");
    ASSERT_EQ(WriteEvent(provider.Handle(), TRACE_LEVEL_CRITICAL, 5, {{0, {1, 2, 3}}}, 0x10), ERROR_SUCCESS);
    WriteMessage(provider.Handle(), TRACE_LEVEL_VERBOSE, 99, "third \"quoted\" and long enough to be cut short in a "
                                                            "timeline's name");
    ASSERT_EQ(live.Wait(), 0) << live.ErrorOutput();

    ChildProcess replay({AGENT_TRACE_PATH, "--read", recording, "--provider", "KELMPylox"});
    EXPECT_EQ(replay.Wait(), 0) << replay.ErrorOutput();
    EXPECT_EQ(replay.Output(), live.Output());
    EXPECT_EQ(replay.ErrorOutput(), "");

    struct Filter {
        std::vector<std::string> options;
        std::vector<std::string> ids;  // of the events printed, in order
    };
    const Filter filters[] = {
        {{"--event-id", "99"}, {"99"}},
        {{"--level", "4"}, {"17", "5"}},
        {{"--level", "1", "--event-id", "0x63"}, {}},
        {{"--keywords", "0x20"}, {"17", "99"}},  // keyword 0 passes any mask
        {{"--keywords", "0x30"}, {"17", "5", "99"}},
        {{"--provider", "OtherProvider"}, {}},
    };
    for (const Filter& filter : filters) {
        SCOPED_TRACE(testing::PrintToString(filter.options));
        std::vector<std::string> arguments = {AGENT_TRACE_PATH, "--read", recording, "--json"};
        arguments.insert(arguments.end(), filter.options.begin(), filter.options.end());
        ChildProcess filtered(arguments);
        EXPECT_EQ(filtered.Wait(), 0) << filtered.ErrorOutput();
        std::string ids;
        for (size_t at = filtered.Output().find("\"id\":"); at != std::string::npos;
             at = filtered.Output().find("\"id\":", at + 1)) {
            ids += filtered.Output().substr(at + 5, filtered.Output().find(',', at) - at - 5) + " ";
        }
        std::string expected;
        for (const std::string& id : filter.ids) expected += id + " ";
        EXPECT_EQ(ids, expected) << filtered.Output();
    }

    const std::string timeline = files / "timeline.json";
    ChildProcess chrome({AGENT_TRACE_PATH, "--read", recording, "--chrome-trace", timeline});
    EXPECT_EQ(chrome.Wait(), 0) << chrome.ErrorOutput();
    std::string json = ReadFile(timeline);
    EXPECT_TRUE(ParsesAsJson(timeline)) << json;
    const std::string pid = std::to_string(getpid());
    // The test program's own name, as /proc gave it to the live run.
    EXPECT_NE(json.find("\"name\":\"process_name\",\"pid\":" + pid + ",\"tid\":0,\"args\":{\"name\":\"tools_tests " +
                        pid + "\"}"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":" + pid), std::string::npos) << json;
    EXPECT_NE(json.find("\"ph\":\"i\",\"s\":\"t\",\"name\":\"first\",\"cat\":\"KELMPylox,critical\""),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"name\":\"third \\\"quoted\\\" and long enough to be cut short in a timeline...\","
                        "\"cat\":\"KELMPylox,verbose\""),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"args\":{\"msg\":\"third \\\"quoted\\\" and long enough to be cut short in a timeline's "
                        "name\"}"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"name\":\"(undecoded)\""), std::string::npos) << json;

    ChildProcess bad({AGENT_TRACE_PATH, "--read", files.WriteFile("not-a-recording", "hello\n")});
    EXPECT_EQ(bad.Wait(), 1);
    EXPECT_NE(bad.ErrorOutput().find("is not a recording of agent-trace"), std::string::npos) << bad.ErrorOutput();
    std::string whole = ReadFile(recording);
    ChildProcess damaged({AGENT_TRACE_PATH, "--read", files.WriteFile("damaged.rec", whole.substr(0, 24) + "?")});
    EXPECT_EQ(damaged.Wait(), 1);
    EXPECT_NE(damaged.ErrorOutput().find("damaged.rec is damaged"), std::string::npos) << damaged.ErrorOutput();
    // Without its end and the last event's last bytes: the first two events, and a word that it was cut.
    ChildProcess cut({AGENT_TRACE_PATH, "--read", files.WriteFile("cut.rec", whole.substr(0, whole.size() - 3)),
                      "--provider", "KELMPylox"});
    EXPECT_EQ(cut.Wait(), 0);
    const std::string& events = live.Output();
    EXPECT_EQ(cut.Output(), events.substr(0, events.find('\n', events.find('\n') + 1) + 1));
    EXPECT_NE(cut.ErrorOutput().find("cut.rec was cut short"), std::string::npos) << cut.ErrorOutput();
}

// The messages of the text lines in `output`, in order, each followed by a space.
std::string Messages(const std::string& output) {
    std::string messages;
    for (size_t at = output.find(" msg=\""); at != std::string::npos; at = output.find(" msg=\"", at + 1)) {
        messages += output.substr(at + 6, output.find('"', at + 6) - at - 6) + " ";
    }
    return messages;
}

// Two providers' events, written in the order of their numbers while the consumers sleep, arrive one ring after
// the other, so arrival order goes back in time; printed and read back, they are in time order unless
// --no-reorder asks for arrival order.
TEST_F(AgentTraceTool, EventsOfSeveralProvidersComeOutInTimeOrder) {
    ScratchDirectory files("agent-trace-order");
    const std::string recording = files / "arrival.rec";
    const GUID otherGuid = pal::ProviderGuidFromName("KELMOther");
    ChildProcess ordered({AGENT_TRACE_PATH, "-pKELMPylox", "-pKELMOther", "--count", "5"});
    ChildProcess arrival(
        {AGENT_TRACE_PATH, "-pKELMPylox", "-pKELMOther", "--count", "5", "--no-reorder", "--write", recording});
    ASSERT_TRUE(ordered.WaitForError("listening: KELMOther")) << ordered.ErrorOutput();
    ASSERT_TRUE(arrival.WaitForError("listening: KELMOther")) << arrival.ErrorOutput();
    TestProvider first(kGuid, nullptr);
    TestProvider second(otherGuid, nullptr);
    ordered.Signal(SIGSTOP);
    arrival.Signal(SIGSTOP);
    // The session takes one event of each provider in turn: 1 2 5 3 4, or 2 1 3 5 4.
    WriteMessage(first.Handle(), TRACE_LEVEL_CRITICAL, 1, "1");
    for (const char* message : {"2", "3", "4"}) WriteMessage(second.Handle(), TRACE_LEVEL_CRITICAL, 1, message);
    WriteMessage(first.Handle(), TRACE_LEVEL_CRITICAL, 1, "5");
    ordered.Signal(SIGCONT);
    arrival.Signal(SIGCONT);
    ASSERT_EQ(ordered.Wait(), 0) << ordered.ErrorOutput();
    ASSERT_EQ(arrival.Wait(), 0) << arrival.ErrorOutput();
    EXPECT_EQ(Messages(ordered.Output()), "1 2 3 4 5 ");
    EXPECT_NE(Messages(arrival.Output()), "1 2 3 4 5 ") << "the events arrived in time order: no test of order";

    ChildProcess replay({AGENT_TRACE_PATH, "--read", recording});
    EXPECT_EQ(replay.Wait(), 0) << replay.ErrorOutput();
    EXPECT_EQ(Messages(replay.Output()), "1 2 3 4 5 ");
    ChildProcess asRecorded({AGENT_TRACE_PATH, "--read", recording, "--no-reorder"});
    EXPECT_EQ(asRecorded.Wait(), 0) << asRecorded.ErrorOutput();
    EXPECT_EQ(asRecorded.Output(), arrival.Output());
}

// SIGKILL at any moment: the recording holds every event written up to the write bound before the kill (0.2 s),
// reads back up to its last whole event and says it was cut; the timeline is still a whole JSON document.
TEST_F(AgentTraceTool, FilesSurviveAKill) {
    ScratchDirectory files("agent-trace-kill");
    struct Case {
        int written;  // events written, then printed, and the bound waited for
        int late;     // events written just before the kill, which the files may or may not hold
    };
    const Case cases[] = {{1, 0}, {2, 1}, {10, 0}, {100, 20}, {1000, 0}, {3000, 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.written) + " events, then " + std::to_string(c.late));
        const std::string recording = files / ("kill-" + std::to_string(c.written) + ".rec");
        const std::string timeline = files / ("kill-" + std::to_string(c.written) + ".json");
        ChildProcess tool({AGENT_TRACE_PATH, "-pKELMPylox", "--write", recording, "--chrome-trace", timeline});
        ASSERT_TRUE(tool.WaitForError("listening")) << tool.ErrorOutput();
        TestProvider provider(kGuid, nullptr);
        std::string expected;
        for (int i = 0; i < c.written; ++i) {
            WriteMessage(provider.Handle(), TRACE_LEVEL_CRITICAL, 17, "event-" + std::to_string(i));
            expected += "event-" + std::to_string(i) + " ";
            // Paced, so that the session's buffer never drops any; the last one waited for to be printed.
            if (i % 100 == 99 || i == c.written - 1) {
                ASSERT_TRUE(tool.WaitForOutput("\"event-" + std::to_string(i) + "\"")) << tool.ErrorOutput();
            }
        }
        usleep(300 * 1000);
        for (int i = 0; i < c.late; ++i) WriteMessage(provider.Handle(), TRACE_LEVEL_CRITICAL, 17, "late");
        tool.Signal(SIGKILL);
        EXPECT_EQ(tool.Wait(), 128 + SIGKILL);

        ChildProcess read({AGENT_TRACE_PATH, "--read", recording});
        EXPECT_EQ(read.Wait(), 0) << read.ErrorOutput();
        std::string messages = Messages(read.Output());
        EXPECT_EQ(messages.substr(0, expected.size()), expected);
        std::string after = messages.substr(std::min(expected.size(), messages.size()));
        size_t late = 0;
        for (size_t at = after.find("late "); at != std::string::npos; at = after.find("late ", at + 1)) ++late;
        EXPECT_EQ(after.size(), late * 5) << "only late events may follow: " << after;
        EXPECT_NE(read.ErrorOutput().find(recording + " was cut short"), std::string::npos) << read.ErrorOutput();
        EXPECT_TRUE(ParsesAsJson(timeline)) << ReadFile(timeline).substr(0, 2000);
        EXPECT_NE(ReadFile(timeline).find("\"name\":\"event-" + std::to_string(c.written - 1) + "\""),
                  std::string::npos);
    }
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

// The buffer size is the ring that each provider writes for the session: a session that reads nothing takes that
// many bytes of events, and the provider drops and counts the rest.
TEST_F(AgentTraceTool, TheBufferSizeIsTheRingEachProviderWrites) {
    struct Case {
        std::vector<std::string> options;
        size_t capacity;
    };
    const Case kCases[] = {
        {{"--buffer-size", "256K"}, 256 << 10},
        {{"--buffer-size", "0x100000"}, 1 << 20},
        {{}, pal::kDefaultTraceBufferBytes},
    };
    const std::vector<DataBlock> flood = {{EVENT_DATA_DESCRIPTOR_TYPE_PROVIDER_METADATA, kTraits},
                                          {EVENT_DATA_DESCRIPTOR_TYPE_EVENT_METADATA, kMetadata},
                                          {EVENT_DATA_DESCRIPTOR_TYPE_NONE, Utf16("flood")}};
    size_t dataBytes = 0;
    for (const DataBlock& block : flood) dataBytes += sizeof(pal::etw::WireDataHeader) + block.bytes.size();
    const size_t recordBytes = pal::etw::RingRecordBytes(sizeof(pal::etw::WireEventHeader) + dataBytes);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.capacity);
        std::vector<std::string> arguments = {AGENT_TRACE_PATH, "--provider", "KELMPylox"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        ChildProcess tool(arguments);
        ASSERT_TRUE(tool.WaitForError("listening")) << tool.ErrorOutput();
        TestProvider provider(kGuid, nullptr);
        tool.Signal(SIGSTOP);
        ASSERT_TRUE(WaitUntilStopped(tool.Pid()));
        const size_t fits = c.capacity / recordBytes;
        const size_t kOver = 100;
        size_t accepted = 0;
        for (size_t i = 0; i < fits + kOver; ++i) {
            if (WriteEvent(provider.Handle(), TRACE_LEVEL_CRITICAL, 17, flood) == ERROR_SUCCESS) ++accepted;
        }
        EXPECT_EQ(accepted, fits);
        tool.Signal(SIGCONT);
        tool.Signal(SIGINT);
        EXPECT_EQ(tool.Wait(), 0);
        EXPECT_NE(tool.ErrorOutput().find("lost events: " + std::to_string(kOver) + "\n"), std::string::npos)
            << tool.ErrorOutput();
    }
}

TEST_F(AgentTraceTool, TimeoutEndsTheSession) {
    ChildProcess tool({AGENT_TRACE_PATH, "--provider", "KELMPylox", "--timeout", "0.2"});
    EXPECT_EQ(tool.Wait(), 0);
    EXPECT_NE(tool.ErrorOutput().find("lost events: 0"), std::string::npos) << tool.ErrorOutput();
}

}  // namespace
