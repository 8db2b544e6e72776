// Enable notifications: what a provider's callback hears, on which thread, as sessions come, change and go.
#include <string.h>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "TraceProviders.h"
#include "pal_testing.h"

namespace {

bool SameGuid(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof a) == 0; }

class TraceEnable : public ::testing::Test {
protected:
    ScopedSessionsDirectory directory_;
    CallbackRecorder recorder_;
    const GUID guid_ = pal::ProviderGuidFromName("Test-Enable");
};

TEST_F(TraceEnable, SessionAlreadyListeningEnablesDuringRegister) {
    auto session = StartSession("listening");
    ASSERT_TRUE(session->EnableProvider(guid_, TRACE_LEVEL_WARNING));
    TestProvider provider(guid_, &recorder_);
    ASSERT_EQ(provider.Status(), ERROR_SUCCESS);
    EXPECT_NE(provider.Handle(), 0u);

    // No sync: the notification must have come inside EventRegister, on this thread.
    std::vector<EnableCall> calls = recorder_.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, static_cast<ULONG>(EVENT_CONTROL_CODE_ENABLE_PROVIDER));
    EXPECT_EQ(calls[0].level, TRACE_LEVEL_WARNING);
    EXPECT_TRUE(SameGuid(calls[0].source, guid_));
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
}

TEST_F(TraceEnable, SessionOfAnotherProviderIsNoNotification) {
    auto session = StartSession("other");
    ASSERT_TRUE(session->EnableProvider(pal::ProviderGuidFromName("Someone-Else"), 0));
    TestProvider provider(guid_, &recorder_);
    pal::testing::SyncTraceNotifications();
    EXPECT_TRUE(recorder_.Calls().empty());
}

TEST_F(TraceEnable, LaterEnableArrivesOnThePlatformThread) {
    TestProvider provider(guid_, &recorder_);
    auto session = StartSession("later");
    pal::testing::SyncTraceNotifications();
    EXPECT_TRUE(recorder_.Calls().empty());

    ASSERT_TRUE(session->EnableProvider(guid_, TRACE_LEVEL_INFORMATION));
    pal::testing::SyncTraceNotifications();
    std::vector<EnableCall> calls = recorder_.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, static_cast<ULONG>(EVENT_CONTROL_CODE_ENABLE_PROVIDER));
    EXPECT_EQ(calls[0].level, TRACE_LEVEL_INFORMATION);
    EXPECT_NE(calls[0].thread, std::this_thread::get_id());
}

TEST_F(TraceEnable, LevelIsTheHighestOfTheSessions) {
    struct Case {
        UCHAR first;
        UCHAR second;
        UCHAR expected;
    };
    // 0 means every level, so it beats any other.
    const Case kCases[] = {{2, 4, 4}, {4, 2, 4}, {4, 0, 0}, {0, 1, 0}, {3, 3, 3}};
    int round = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << int(c.first) << " and " << int(c.second));
        CallbackRecorder recorder;
        TestProvider provider(guid_, &recorder);
        auto first = StartSession("first-" + std::to_string(round));
        auto second = StartSession("second-" + std::to_string(round++));
        ASSERT_TRUE(first->EnableProvider(guid_, c.first));
        pal::testing::SyncTraceNotifications();
        ASSERT_TRUE(second->EnableProvider(guid_, c.second));
        pal::testing::SyncTraceNotifications();
        std::vector<EnableCall> calls = recorder.Calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().code, static_cast<ULONG>(EVENT_CONTROL_CODE_ENABLE_PROVIDER));
        EXPECT_EQ(calls.back().level, c.expected);
        // A second session that changes nothing is no news.
        EXPECT_EQ(calls.size(), c.expected == c.first ? 1u : 2u);
    }
}

TEST_F(TraceEnable, DisabledWhenTheLastSessionStops) {
    TestProvider provider(guid_, &recorder_);
    auto low = StartSession("low");
    auto high = StartSession("high");
    ASSERT_TRUE(low->EnableProvider(guid_, TRACE_LEVEL_ERROR));
    ASSERT_TRUE(high->EnableProvider(guid_, TRACE_LEVEL_VERBOSE));
    pal::testing::SyncTraceNotifications();

    high.reset();
    pal::testing::SyncTraceNotifications();
    std::vector<EnableCall> calls = recorder_.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().code, static_cast<ULONG>(EVENT_CONTROL_CODE_ENABLE_PROVIDER));
    EXPECT_EQ(calls.back().level, TRACE_LEVEL_ERROR);

    low.reset();
    pal::testing::SyncTraceNotifications();
    calls = recorder_.Calls();
    EXPECT_EQ(calls.back().code, static_cast<ULONG>(EVENT_CONTROL_CODE_DISABLE_PROVIDER));
}

TEST_F(TraceEnable, DisableProviderDisables) {
    TestProvider provider(guid_, &recorder_);
    auto session = StartSession("toggle");
    ASSERT_TRUE(session->EnableProvider(guid_, TRACE_LEVEL_INFORMATION));
    pal::testing::SyncTraceNotifications();
    ASSERT_TRUE(session->DisableProvider(guid_));
    EXPECT_FALSE(session->DisableProvider(guid_));
    pal::testing::SyncTraceNotifications();
    std::vector<EnableCall> calls = recorder_.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].code, static_cast<ULONG>(EVENT_CONTROL_CODE_DISABLE_PROVIDER));
}

TEST_F(TraceEnable, CaptureStateKeepsTheLevel) {
    TestProvider provider(guid_, &recorder_);
    auto session = StartSession("capture");
    EXPECT_FALSE(session->CaptureState(guid_)) << "not enabled yet";
    ASSERT_TRUE(session->EnableProvider(guid_, TRACE_LEVEL_INFORMATION));
    pal::testing::SyncTraceNotifications();
    ASSERT_TRUE(session->CaptureState(guid_));
    pal::testing::SyncTraceNotifications();
    std::vector<EnableCall> calls = recorder_.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].code, static_cast<ULONG>(EVENT_CONTROL_CODE_CAPTURE_STATE));
    EXPECT_EQ(calls[1].level, TRACE_LEVEL_INFORMATION);
}

TEST_F(TraceEnable, KeywordsArePassedAndCombined) {
    TestProvider provider(guid_, &recorder_);
    auto first = StartSession("keywords-1");
    auto second = StartSession("keywords-2");
    ASSERT_TRUE(first->EnableProvider(guid_, TRACE_LEVEL_INFORMATION, 0x5, 0x1));
    pal::testing::SyncTraceNotifications();
    std::vector<EnableCall> calls = recorder_.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].matchAny, 0x5u);
    EXPECT_EQ(calls[0].matchAll, 0x1u);

    // Match-any keywords add up across sessions; match-all keeps what every session requires.
    ASSERT_TRUE(second->EnableProvider(guid_, TRACE_LEVEL_INFORMATION, 0x8, 0x3));
    pal::testing::SyncTraceNotifications();
    calls = recorder_.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].matchAny, 0xDu);
    EXPECT_EQ(calls[1].matchAll, 0x1u);
}

TEST_F(TraceEnable, NoCallbackAfterUnregister) {
    TestProvider provider(guid_, &recorder_);
    auto session = StartSession("after");
    ASSERT_TRUE(session->EnableProvider(guid_, TRACE_LEVEL_INFORMATION));
    pal::testing::SyncTraceNotifications();
    provider.Unregister();
    ASSERT_TRUE(session->EnableProvider(guid_, TRACE_LEVEL_VERBOSE));
    session.reset();
    pal::testing::SyncTraceNotifications();
    EXPECT_EQ(recorder_.Calls().size(), 1u);
}

TEST_F(TraceEnable, SessionThatDiedIsNotListening) {
    ChildProcess child({TRACE_CHILD_PROVIDER_PATH, "dead-session", "crashed", pal::FormatGuid(guid_)});
    ASSERT_TRUE(child.WaitForOutput("started")) << child.ErrorOutput();
    ASSERT_EQ(child.Wait(), 0);
    TestProvider provider(guid_, &recorder_);
    pal::testing::SyncTraceNotifications();
    EXPECT_TRUE(recorder_.Calls().empty());
}

TEST_F(TraceEnable, ASessionThatDiesIsDroppedAtTheNextWrite) {
    ChildProcess child({TRACE_CHILD_PROVIDER_PATH, "session", "mortal", pal::FormatGuid(guid_)});
    ASSERT_TRUE(child.WaitForOutput("started")) << child.ErrorOutput();
    TestProvider provider(guid_, &recorder_);
    ASSERT_EQ(recorder_.Calls().size(), 1u);
    child.CloseInput();
    ASSERT_EQ(child.Wait(), 0);

    // Its files stay behind and nothing in the directory changes: the failed write tells the provider.
    WriteEvent(provider.Handle(), TRACE_LEVEL_INFORMATION, 1, {});
    pal::testing::SyncTraceNotifications();
    std::vector<EnableCall> calls = recorder_.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].code, static_cast<ULONG>(EVENT_CONTROL_CODE_DISABLE_PROVIDER));
}

class TraceSessionLife : public ::testing::Test {
protected:
    ScopedSessionsDirectory directory_;
};

TEST_F(TraceSessionLife, ALiveSessionNameIsTaken) {
    auto session = StartSession("taken");
    std::string error;
    EXPECT_EQ(pal::TraceSession::Start("taken", &error), nullptr);
    EXPECT_NE(error.find("already running"), std::string::npos) << error;
}

TEST_F(TraceSessionLife, TheFilesOfASessionThatDiedAreReplaced) {
    ChildProcess child({TRACE_CHILD_PROVIDER_PATH, "dead-session", "reborn", pal::FormatGuid(GUID{})});
    ASSERT_TRUE(child.WaitForOutput("started")) << child.ErrorOutput();
    ASSERT_EQ(child.Wait(), 0);
    ASSERT_FALSE(directory_.Files().empty());
    auto session = StartSession("reborn");
    EXPECT_NE(session, nullptr);
}

TEST_F(TraceSessionLife, StoppingRemovesItsFiles) {
    auto session = StartSession("tidy");
    EXPECT_EQ(directory_.Files(), (std::vector<std::string>{"tidy.ctl", "tidy.lock", "tidy.sock"}));
    session.reset();
    EXPECT_TRUE(directory_.Files().empty());
}

TEST_F(TraceSessionLife, NamesThatCouldLeaveTheDirectoryAreRefused) {
    const char* kNames[] = {"", ".hidden", "a/b", "../escape", "with space", "x\n"};
    for (const char* name : kNames) {
        SCOPED_TRACE(name);
        std::string error;
        EXPECT_EQ(pal::TraceSession::Start(name, &error), nullptr);
        EXPECT_FALSE(error.empty());
    }
    std::string error;
    EXPECT_EQ(pal::TraceSession::Start(std::string(65, 'a'), &error), nullptr);
    EXPECT_TRUE(directory_.Files().empty());
}

TEST_F(TraceSessionLife, BufferSizesOutsideTheBoundsAreRefused) {
    struct Case {
        uint64_t bytes;
        const char* why;  // empty: a size a session may have
    };
    const Case kCases[] = {
        {0, "is smaller than 256 KiB, the least that holds the largest event"},
        {pal::kMinTraceBufferBytes / 2, "is smaller than 256 KiB"},
        {pal::kMinTraceBufferBytes, ""},
        {pal::kMinTraceBufferBytes + 4096, "is not a power of two"},
        {pal::kMaxTraceBufferBytes, ""},
        {pal::kMaxTraceBufferBytes * 2, "is larger than 64 MiB, the most a session may ask of each traced process"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.bytes);
        std::string error;
        auto session = pal::TraceSession::Start("sized", &error, c.bytes);
        if (c.why[0] == '\0') {
            EXPECT_NE(session, nullptr) << error;
            EXPECT_EQ(pal::TraceBufferSizeProblem(c.bytes), "");
            continue;
        }
        EXPECT_EQ(session, nullptr);
        EXPECT_NE(error.find("a buffer of " + std::to_string(c.bytes) + " bytes " + c.why), std::string::npos) << error;
        EXPECT_EQ(pal::TraceBufferSizeProblem(c.bytes), error);
        EXPECT_TRUE(directory_.Files().empty());
    }
}

}  // namespace
