// TraceOutput and TraceOutputCritical as a host calls them, with the events read through a trace session.
#include <string.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ModuleHost.h"
#include "TraceCapture.h"

namespace {

using TraceExport = void(int, const void*);

class TraceExports : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(module_.IsLoaded()) << module_.Error();
        traceOutput_ = module_.Get<TraceExport>("TraceOutput");
        traceOutputCritical_ = module_.Get<TraceExport>("TraceOutputCritical");
        ASSERT_NE(traceOutput_, nullptr);
        ASSERT_NE(traceOutputCritical_, nullptr);
        ASSERT_TRUE(capture_.Started()) << capture_.Error();
    }

    LoadedModule module_;
    TraceCapture capture_{TRACE_LEVEL_INFORMATION};
    TraceExport* traceOutput_ = nullptr;
    TraceExport* traceOutputCritical_ = nullptr;
};

struct HostTextCase {
    const char* name;
    std::u16string text;
    int length;  // bytes handed to the export
    bool nullText;
    bool traced;
    std::u16string expected;  // the event's message, " :23" included
};

void PrintTo(const HostTextCase& c, std::ostream* os) { *os << c.name; }

class HostText : public TraceExports, public ::testing::WithParamInterface<HostTextCase> {};

TEST_P(HostText, IsTracedAsTheExportsDefine) {
    const HostTextCase& c = GetParam();
    traceOutput_(c.length, c.nullText ? nullptr : c.text.data());
    std::vector<CapturedEvent> events = capture_.Drain();
    if (!c.traced) {
        EXPECT_TRUE(events.empty());
        return;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].MessageUnits(), c.expected);
    EXPECT_EQ(events[0].Level(), TRACE_LEVEL_INFORMATION);
    EXPECT_EQ(events[0].Id(), 95);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostText,
    ::testing::Values(
        HostTextCase{"LengthOne", u"hello", 1, false, false, u""},
        HostTextCase{"LengthZero", u"hello", 0, false, false, u""},
        HostTextCase{"NegativeLength", u"hello", -1, false, false, u""},
        HostTextCase{"NullText", u"", 10, true, false, u""},
        HostTextCase{"WholeText", u"hello", 10, false, true, u"hello :23"},
        HostTextCase{"SixBytesOfFiveCharacters", u"hello", 6, false, true, u"hel :23"},
        // The odd byte 0x42 of U+4142 becomes a code unit of its own with a zero high byte.
        HostTextCase{"OddLength", u"ab\u4142", 5, false, true, u"abB :23"},
        HostTextCase{"TwoBytes", u"a", 2, false, true, u"a :23"},
        HostTextCase{"PercentSignsAreLiteral", u"100% %s %d %x %%", 32, false, true, u"100% %s %d %x %% :23"},
        HostTextCase{"StopsAtFirstNul", std::u16string(u"ab\0cd", 5), 10, false, true, u"ab :23"},
        // Odd lengths around a kilobyte: the completed last unit, then the terminator, whatever the copy's size.
        HostTextCase{"OddLengthNearOneKilobyte", std::u16string(510, u'x') + u"\u4142", 1021, false, true,
                     std::u16string(510, u'x') + u"B :23"},
        HostTextCase{"OddLengthAboveOneKilobyte", std::u16string(511, u'x') + u"\u4142", 1023, false, true,
                     std::u16string(511, u'x') + u"B :23"},
        HostTextCase{"LongestText", std::u16string(32767, u'x'), 65534, false, true,
                     std::u16string(32767, u'x') + u" :23"},
        HostTextCase{"OneUnitTooLong", std::u16string(32768, u'x'), 65536, false, false, u""},
        HostTextCase{"OddByteBeyondLongest", std::u16string(32768, u'x'), 65535, false, false, u""}),
    [](const ::testing::TestParamInfo<HostTextCase>& info) { return std::string(info.param.name); });

TEST_F(TraceExports, CriticalTextIsLevelOneAtLineForty) {
    std::u16string text = u"host says stop";
    traceOutputCritical_(static_cast<int>(text.size() * 2), text.data());
    traceOutputCritical_(1, text.data());
    std::vector<CapturedEvent> events = capture_.Drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].MessageUnits(), u"host says stop :40");
    EXPECT_EQ(events[0].Level(), TRACE_LEVEL_CRITICAL);
    EXPECT_EQ(events[0].Id(), 17);
}

TEST_F(TraceExports, SessionAtLevelOneSeesOnlyCriticalText) {
    capture_.Enable(TRACE_LEVEL_CRITICAL);
    std::u16string text = u"both";
    traceOutput_(static_cast<int>(text.size() * 2), text.data());
    traceOutputCritical_(static_cast<int>(text.size() * 2), text.data());
    EXPECT_EQ(Messages(capture_.Drain()), std::vector<std::string>{"both :40"});
}

TEST_F(TraceExports, ConcurrentTracesNeverInterleave) {
    constexpr int kPerThread = 200;
    constexpr size_t kUnits = 3000;
    auto writer = [this](char16_t fill) {
        std::u16string text(kUnits, fill);
        for (int i = 0; i < kPerThread; ++i) traceOutput_(static_cast<int>(text.size() * 2), text.data());
    };
    std::thread first(writer, u'a');
    std::thread second(writer, u'b');
    // Read while the writers run; every event either arrives or is counted as lost by the session.
    std::vector<CapturedEvent> events;
    for (int wait = 0; wait < 300 && events.size() + capture_.Lost() < 2u * kPerThread; ++wait) {
        std::vector<CapturedEvent> more = capture_.WaitFor(2 * kPerThread - events.size() - capture_.Lost(), 100);
        events.insert(events.end(), more.begin(), more.end());
    }
    first.join();
    second.join();
    ASSERT_EQ(events.size() + capture_.Lost(), 2u * kPerThread);
    EXPECT_GT(events.size(), 0u);
    for (const CapturedEvent& event : events) {
        std::u16string units = event.MessageUnits();
        ASSERT_EQ(units.size(), kUnits + 4);
        std::u16string body = units.substr(0, kUnits);
        EXPECT_TRUE(body == std::u16string(kUnits, u'a') || body == std::u16string(kUnits, u'b'));
        EXPECT_EQ(units.substr(kUnits), u" :23");
    }
}

}  // namespace
