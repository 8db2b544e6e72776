// The provider KELMPylox: its metadata block, descriptors and level filtering, read through a trace session.
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FreshProcess.h"
#include "TraceCapture.h"
#include "TraceProvider.h"
#include "pal_testing.h"

namespace {

std::vector<BYTE> Hex(const char* text) {
    std::vector<BYTE> bytes;
    for (const char* cursor = text; *cursor != '\0';) {
        if (*cursor == ' ') {
            ++cursor;
            continue;
        }
        bytes.push_back(static_cast<BYTE>(std::stoi(std::string(cursor, 2), nullptr, 16)));
        cursor += 2;
    }
    return bytes;
}

std::vector<BYTE> EventRecord(BYTE level) {
    std::vector<BYTE> record = {0x03, 0x0B, level, 0x00};
    std::vector<BYTE> rest = Hex("0000000000000000 0e00 00 537741677400 6d736700 01");
    record.insert(record.end(), rest.begin(), rest.end());
    return record;
}

TEST(TraceProvider, MetadataBlockIsByteForByteTheLayout) {
    std::vector<BYTE> expected = Hex("45545730 1000 00 01 860e04882b058abb");
    for (BYTE level : {1, 3, 2, 4}) {
        std::vector<BYTE> record = EventRecord(level);
        expected.insert(expected.end(), record.begin(), record.end());
    }
    std::vector<BYTE> provider = Hex("04 a11dc697c718a65163cd67819820b06a 0c00 4b454c4d50796c6f7800 01");
    expected.insert(expected.end(), provider.begin(), provider.end());
    ASSERT_EQ(expected.size(), 150u);
    EXPECT_EQ(std::vector<BYTE>(TraceMetadata, TraceMetadata + kTraceMetadataSize), expected);

    GUID stored;
    memcpy(&stored, TraceMetadata + 121, sizeof stored);
    EXPECT_EQ(pal::FormatGuid(stored), pal::FormatGuid(pal::ProviderGuidFromName("KELMPylox")))
        << "the provider's GUID is the one derived from its name";
}

void WriteAllLevels() {
    for (int level = 0; level <= 5; ++level) WriteTraceEvent(level, u"level");
}

std::multiset<int> LevelsOf(const std::vector<CapturedEvent>& events) {
    std::multiset<int> levels;
    for (const CapturedEvent& event : events) levels.insert(event.Level());
    return levels;
}

TEST(TraceProvider, SessionLevelDecidesWhichLevelsAreWritten) {
    struct Case {
        UCHAR sessionLevel;
        std::multiset<int> written;
    } cases[] = {
        {0, {1, 2, 3, 4}}, {5, {1, 2, 3, 4}}, {4, {1, 2, 3, 4}}, {3, {1, 2, 3}}, {2, {1, 2}}, {1, {1}},
    };
    TraceCapture capture(TRACE_LEVEL_INFORMATION);
    ASSERT_TRUE(capture.Started()) << capture.Error();
    for (const Case& c : cases) {
        capture.Enable(c.sessionLevel);
        WriteAllLevels();
        EXPECT_EQ(LevelsOf(capture.Drain()), c.written) << "session level " << int(c.sessionLevel);
    }
}

TEST(TraceProvider, DisableStopsEventsUntilTheNextEnable) {
    TraceCapture capture(TRACE_LEVEL_INFORMATION);
    ASSERT_TRUE(capture.Started()) << capture.Error();
    capture.Disable();
    WriteAllLevels();
    EXPECT_TRUE(capture.Drain().empty());
    capture.Enable(TRACE_LEVEL_WARNING);
    WriteAllLevels();
    EXPECT_EQ(LevelsOf(capture.Drain()), (std::multiset<int>{1, 2, 3}));
}

TEST(TraceProvider, CaptureStateKeepsTheLevel) {
    TraceCapture capture(TRACE_LEVEL_ERROR);
    ASSERT_TRUE(capture.Started()) << capture.Error();
    capture.CaptureState();
    WriteAllLevels();
    EXPECT_EQ(LevelsOf(capture.Drain()), (std::multiset<int>{1, 2}));
}

TEST(TraceProvider, KeywordMasksPlayNoPart) {
    TraceCapture capture(TRACE_LEVEL_INFORMATION, 0x10, 0x30);
    ASSERT_TRUE(capture.Started()) << capture.Error();
    WriteAllLevels();
    EXPECT_EQ(LevelsOf(capture.Drain()), (std::multiset<int>{1, 2, 3, 4}));
}

TEST(TraceProvider, EventsCarryTheirDescriptorsAndMetadata) {
    TraceCapture capture(TRACE_LEVEL_NONE);
    ASSERT_TRUE(capture.Started()) << capture.Error();
    WriteAllLevels();
    std::vector<CapturedEvent> events = capture.Drain();
    ASSERT_EQ(events.size(), 4u);
    const USHORT expectedIds[] = {17, 69, 43, 95};
    for (size_t i = 0; i < events.size(); ++i) {
        const EVENT_DESCRIPTOR& descriptor = events[i].record.descriptor;
        EXPECT_EQ(descriptor.Level, i + 1);
        EXPECT_EQ(descriptor.Id, expectedIds[i]);
        EXPECT_EQ(descriptor.Version, 0);
        EXPECT_EQ(descriptor.Channel, 11);
        EXPECT_EQ(descriptor.Opcode, 0);
        EXPECT_EQ(descriptor.Task, 0);
        EXPECT_EQ(descriptor.Keyword, 0u);

        const std::vector<pal::TraceEventData>& data = events[i].record.data;
        ASSERT_EQ(data.size(), 3u);
        EXPECT_EQ(data[0].type, EVENT_DATA_DESCRIPTOR_TYPE_PROVIDER_METADATA);
        EXPECT_EQ(data[0].bytes, std::vector<BYTE>(TraceMetadata + 137, TraceMetadata + 149));
        EXPECT_EQ(data[1].type, EVENT_DATA_DESCRIPTOR_TYPE_EVENT_METADATA);
        size_t record = expectedIds[i] - 1;
        EXPECT_EQ(data[1].bytes, std::vector<BYTE>(TraceMetadata + record + 12, TraceMetadata + record + 26));
        EXPECT_EQ(data[2].type, EVENT_DATA_DESCRIPTOR_TYPE_NONE);
        EXPECT_EQ(data[2].bytes, Hex("6c00 6500 7600 6500 6c00 0000"));

        EXPECT_EQ(events[i].decoded.providerName, "KELMPylox");
        EXPECT_EQ(events[i].decoded.eventName, "SwAgt");
        EXPECT_EQ(events[i].Message(), "level");
    }
}

TEST(TraceProvider, EmptyAndNullMessagesAreEmptyStrings) {
    TraceCapture capture(TRACE_LEVEL_INFORMATION);
    ASSERT_TRUE(capture.Started()) << capture.Error();
    WriteTraceEvent(TRACE_LEVEL_INFORMATION, u"");
    WriteTraceEvent(TRACE_LEVEL_INFORMATION, nullptr);
    std::vector<CapturedEvent> events = capture.Drain();
    ASSERT_EQ(events.size(), 2u);
    for (const CapturedEvent& event : events) {
        ASSERT_EQ(event.record.data.size(), 3u);
        EXPECT_EQ(event.record.data[2].bytes, (std::vector<BYTE>{0, 0}));
    }
}

// The provider registers once per process, so the first write is one of a fresh process.
TEST(TraceProvider, RegistersOnceOnTheFirstWriteEvenWithoutListener) {
    RunExitTestsInFreshProcesses();
    EXPECT_EXIT(
        {
            pal::testing::JournalBegin();
            WriteTraceEvent(TRACE_LEVEL_INFORMATION, u"nobody listens");
            WriteTraceEvent(7, u"not a level");
            WriteTraceEvent(TRACE_LEVEL_CRITICAL, u"still nobody");
            pal::testing::JournalEnd();
            ExitPrintingJournal();
        },
        testing::ExitedWithCode(0), "^EventRegister[^\n]*\nEventSetInformation[^\n]*\n$");
}

}  // namespace
