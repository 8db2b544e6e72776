// Composition of trace messages and the growing format buffer, read through a trace session.
#include <limits.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FreshProcess.h"
#include "TraceCapture.h"
#include "TraceMessage.h"
#include "pal_testing.h"

namespace {

TEST(SourceBaseName, TakesThePartAfterTheLastSeparator) {
    struct Case {
        const char16_t* path;
        std::u16string expected;
    } cases[] = {
        {u"C:\\src\\VandrelServiceAgent\\dllmain.cpp", u"dllmain.cpp"},
        {u"VandrelServiceAgent/AgentRpcClient.cpp", u"AgentRpcClient.cpp"},
        {u"mixed/dir\\TavIndexVerify.cpp", u"TavIndexVerify.cpp"},
        {u"dllmain.cpp", u"dllmain.cpp"},
        {u"/dllmain.cpp", u"dllmain.cpp"},
        {u"dir/", u""},
        {u"", u""},
    };
    for (const Case& c : cases) EXPECT_EQ(std::u16string(SourceBaseName(c.path)), c.expected);
    static_assert(SourceBaseName(u"a/b.cpp")[0] == u'b', "computed at compile time");
}

TEST(TraceMessage, ComposesSourceTextAndLine) {
    TraceCapture capture(TRACE_LEVEL_INFORMATION);
    ASSERT_TRUE(capture.Started()) << capture.Error();
    struct Case {
        const char16_t* source;
        int line;
        std::string expected;
    } cases[] = {
        {u"AgentRpcClient.cpp", 46, "[AgentRpcClient] T :46"},
        {u"", 23, "T :23"},
        {nullptr, 0, "T"},
        {u"Kelm.Agent.cpp", 7, "[Kelm.Agent] T :7"},
        {u".cpp", 7, "[] T :7"},
        {u"noextension", -5, "[noextension] T :-5"},
        {u"dllmain.cpp", -1, "[dllmain] T :-1"},
        {u"dllmain.cpp", INT_MIN, "[dllmain] T :-2147483648"},
        {u"dllmain.cpp", INT_MAX, "[dllmain] T :2147483647"},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        EXPECT_EQ(TraceMessage(TRACE_LEVEL_INFORMATION, c.source, c.line, u"T"), S_OK);
        expected.push_back(c.expected);
    }
    EXPECT_EQ(Messages(capture.Drain()), expected);
}

TEST(TraceMessage, FormatsTheModulesConversions) {
    TraceCapture capture(TRACE_LEVEL_INFORMATION);
    ASSERT_TRUE(capture.Started()) << capture.Error();
    TraceMessage(TRACE_LEVEL_INFORMATION, u"AgentRpcClient.cpp", 46, u"%s: status=0x%08x",
                 u"AgentRpcClient::Initialize", 0u);
    TraceMessage(TRACE_LEVEL_CRITICAL, u"KelmAgentRpcClientNative.cpp", 15, u"Exception Code=0x%08x, Address=0x%08x",
                 0xC0000005u, 0x12345678u);
    TraceMessage(TRACE_LEVEL_INFORMATION, u"TavIndexVerify.cpp", 422, u"Failed to parse public key. Error 0x%.8X",
                 0x8009310bu);
    TraceMessage(TRACE_LEVEL_INFORMATION, u"TavIndexVerify.cpp", 405, u"index_file_size = %d", -32);
    EXPECT_EQ(Messages(capture.Drain()),
              (std::vector<std::string>{
                  "[AgentRpcClient] AgentRpcClient::Initialize: status=0x00000000 :46",
                  "[KelmAgentRpcClientNative] Exception Code=0xc0000005, Address=0x12345678 :15",
                  "[TavIndexVerify] Failed to parse public key. Error 0x8009310B :422",
                  "[TavIndexVerify] index_file_size = -32 :405",
              }));
}

TEST(TraceMessage, GrowsTheBufferUpToTheLongestTextAndDropsLonger) {
    TraceCapture capture(TRACE_LEVEL_INFORMATION);
    ASSERT_TRUE(capture.Started()) << capture.Error();
    const size_t fitting[] = {4095, 4096, 8191, 8192, 16384, 32767};
    for (size_t units : fitting) {
        std::u16string text(units, u'y');
        EXPECT_EQ(TraceMessage(TRACE_LEVEL_INFORMATION, nullptr, 0, u"%s", text.c_str()), S_OK) << units;
    }
    std::u16string tooLong(32768, u'y');
    EXPECT_EQ(TraceMessage(TRACE_LEVEL_INFORMATION, nullptr, 0, u"%s", tooLong.c_str()),
              STRSAFE_E_INSUFFICIENT_BUFFER);
    std::vector<CapturedEvent> events = capture.Drain();
    ASSERT_EQ(events.size(), std::size(fitting));
    for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].MessageUnits().size(), fitting[i]);
}

// Buffers are reused from call to call on a thread; a message shows only its own text, whatever longer
// message or failed attempt came before it.
TEST(TraceMessage, EachMessageShowsOnlyItsOwnText) {
    TraceCapture capture(TRACE_LEVEL_INFORMATION);
    ASSERT_TRUE(capture.Started()) << capture.Error();
    const std::u16string texts[] = {std::u16string(4095, u'y'), u"ab", std::u16string(4096, u'z'), u"c",
                                    std::u16string(40000, u'w'), u"", u"d"};
    std::vector<std::u16string> expected;
    for (const std::u16string& text : texts) {
        if (TraceMessage(TRACE_LEVEL_INFORMATION, nullptr, 0, u"%s", text.c_str()) == S_OK) expected.push_back(text);
    }
    ASSERT_EQ(expected.size(), std::size(texts) - 1) << "all but the one too long";
    std::vector<CapturedEvent> events = capture.Drain();
    ASSERT_EQ(events.size(), expected.size());
    for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].MessageUnits(), expected[i]) << i;
}

// The provider registers once per process, on the first message that reaches it: a fresh process shows that a
// message that never fits does not.
TEST(TraceMessage, TextThatNeverFitsRegistersNothing) {
    RunExitTestsInFreshProcesses();
    EXPECT_EXIT(
        {
            pal::testing::JournalBegin();
            std::u16string tooLong(40000, u'z');
            bool refused =
                TraceMessage(TRACE_LEVEL_CRITICAL, u"dllmain.cpp", 12, u"%s", tooLong.c_str()) ==
                    STRSAFE_E_INSUFFICIENT_BUFFER &&
                TraceMessage(TRACE_LEVEL_CRITICAL, u"dllmain.cpp", 12, u"%q") == STRSAFE_E_INSUFFICIENT_BUFFER;
            pal::testing::JournalEnd();
            ExitPrintingJournal(refused ? "both refused" : "not refused as too long");
        },
        testing::ExitedWithCode(0), testing::AllOf(testing::StartsWith("both refused\n"),
                                                   testing::Not(testing::ContainsRegex("(^|\n)Event"))));
}

}  // namespace
