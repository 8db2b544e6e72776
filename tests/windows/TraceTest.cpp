// The trace provider as the Windows event API sees it: registration with the provider's identity and traits,
// the load and unload lines, the level filter, each event's descriptor, metadata and text, and host text.
#include <gtest/gtest.h>

#include <algorithm>

#include "AgentModule.h"
#include "Interception.h"

namespace {

using Kind = RecordedCall::Kind;
using Bytes = std::vector<BYTE>;

// {97c61da1-18c7-51a6-63cd-67819820b06a}, the name-derived GUID of "KELMPylox".
const GUID kProviderId = {0x97c61da1, 0x18c7, 0x51a6, {0x63, 0xcd, 0x67, 0x81, 0x98, 0x20, 0xb0, 0x6a}};
const Bytes kProviderTraits = {0x0C, 0x00, 'K', 'E', 'L', 'M', 'P', 'y', 'l', 'o', 'x', 0x00};
const Bytes kEventMetadata = {0x0E, 0x00, 0x00, 'S', 'w', 'A', 'g', 't', 0x00, 'm', 's', 'g', 0x00, 0x01};
const std::wstring kLoadLine = L"[dllmain] OstrevanAgent RPC Client module V1.1 loaded! :12";
const std::wstring kUnloadLine = L"[dllmain] OstrevanAgent RPC Client module V1.1 unloaded! :19";

std::vector<Kind> Kinds(const std::vector<RecordedCall>& calls) {
    std::vector<Kind> kinds;
    for (const RecordedCall& call : calls) {
        if (call.kind == Kind::EventRegister || call.kind == Kind::EventSetInformation ||
            call.kind == Kind::EventWrite || call.kind == Kind::EventUnregister) {
            kinds.push_back(call.kind);
        }
    }
    return kinds;
}

std::vector<UCHAR> WrittenLevels(const std::vector<RecordedCall>& calls) {
    std::vector<UCHAR> levels;
    for (const RecordedCall& call : calls) {
        if (call.kind == Kind::EventWrite) levels.push_back(call.event.descriptor.Level);
    }
    return levels;
}

void TraceText(decltype(&TraceOutput) trace, const std::wstring& text) {
    trace(static_cast<int>(text.size() * sizeof(wchar_t)), text.c_str());
}

class ModuleTrace : public ::testing::Test {
protected:
    void SetUp() override { Drain(); }
    void TearDown() override {
        SetListeningLevel(-1);
        Drain();
    }
};

TEST_F(ModuleTrace, RegistersOnTheLoadLineAndUnregistersAfterTheUnloadLine) {
    SetListeningLevel(0);
    AgentModule module;
    ASSERT_TRUE(module.Loaded());
    std::vector<RecordedCall> calls = Drain();
    ASSERT_EQ(Kinds(calls), (std::vector<Kind>{Kind::EventRegister, Kind::EventSetInformation, Kind::EventWrite}));
    EXPECT_TRUE(IsEqualGUID(calls[0].provider, kProviderId));
    REGHANDLE registration = calls[0].registration;
    EXPECT_EQ(calls[1].registration, registration);
    EXPECT_EQ(calls[1].informationClass, 2u) << "EventProviderSetTraits";
    EXPECT_EQ(calls[1].information, kProviderTraits);
    EXPECT_EQ(Messages(calls), std::vector<std::wstring>{kLoadLine});
    EXPECT_EQ(calls[2].event.descriptor.Level, TRACE_LEVEL_CRITICAL);

    // A host thread that starts and ends writes nothing.
    HANDLE thread = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    EXPECT_TRUE(Drain().empty());

    module.Unload();
    calls = Drain();
    ASSERT_EQ(Kinds(calls), (std::vector<Kind>{Kind::EventWrite, Kind::EventUnregister}));
    EXPECT_EQ(Messages(calls), std::vector<std::wstring>{kUnloadLine});
    auto unregister = std::find_if(calls.begin(), calls.end(),
                                   [](const RecordedCall& call) { return call.kind == Kind::EventUnregister; });
    EXPECT_EQ(unregister->registration, registration);
}

TEST_F(ModuleTrace, WithoutASessionRegistersOnceAndWritesNothing) {
    AgentModule module;
    ASSERT_TRUE(module.Loaded());
    TraceText(module.trace, L"nobody listens");
    TraceText(module.traceCritical, L"nobody listens");
    EXPECT_EQ(module.initialize(), 1);
    EXPECT_EQ(module.close(), 0);
    module.Unload();
    EXPECT_EQ(Kinds(Drain()), (std::vector<Kind>{Kind::EventRegister, Kind::EventSetInformation, Kind::EventUnregister}));
}

TEST_F(ModuleTrace, TheSessionsLevelDecidesWhichEventsAreWritten) {
    AgentModule module;
    ASSERT_TRUE(module.Loaded());
    struct Case {
        const char* name;
        ULONG controlCode;
        UCHAR level;
        std::vector<UCHAR> written;  // of a critical line, then an information line
    } cases[] = {
        {"every level", EVENT_CONTROL_CODE_ENABLE_PROVIDER, 0, {1, 4}},
        {"level 1", EVENT_CONTROL_CODE_ENABLE_PROVIDER, 1, {1}},
        {"capture state keeps level 1", EVENT_CONTROL_CODE_CAPTURE_STATE, 4, {1}},
        {"level 2", EVENT_CONTROL_CODE_ENABLE_PROVIDER, 2, {1}},
        {"level 4", EVENT_CONTROL_CODE_ENABLE_PROVIDER, 4, {1, 4}},
        {"disabled", EVENT_CONTROL_CODE_DISABLE_PROVIDER, 0, {}},
        {"enabled again at 3", EVENT_CONTROL_CODE_ENABLE_PROVIDER, 3, {1}},
    };
    Drain();
    for (const Case& c : cases) {
        NotifyProvider(c.controlCode, c.level);
        TraceText(module.traceCritical, L"critical");
        TraceText(module.trace, L"information");
        EXPECT_EQ(WrittenLevels(Drain()), c.written) << c.name;
    }
}

TEST_F(ModuleTrace, EventsCarryTheirDescriptorMetadataAndText) {
    AgentModule module;
    ASSERT_TRUE(module.Loaded());
    SetListeningLevel(0);
    Drain();
    struct Case {
        decltype(&TraceOutput) trace;
        UCHAR level;
        USHORT id;
        std::wstring message;
    } cases[] = {
        {module.trace, TRACE_LEVEL_INFORMATION, 95, L"host text :23"},
        {module.traceCritical, TRACE_LEVEL_CRITICAL, 17, L"host text :40"},
    };
    for (const Case& c : cases) {
        TraceText(c.trace, L"host text");
        std::vector<RecordedCall> calls = Drain();
        ASSERT_EQ(calls.size(), 1u);
        const CapturedEvent& event = calls[0].event;
        EXPECT_EQ(event.descriptor.Id, c.id);
        EXPECT_EQ(event.descriptor.Version, 0);
        EXPECT_EQ(event.descriptor.Channel, 11);
        EXPECT_EQ(event.descriptor.Level, c.level);
        EXPECT_EQ(event.descriptor.Opcode, 0);
        EXPECT_EQ(event.descriptor.Task, 0);
        EXPECT_EQ(event.descriptor.Keyword, 0u);
        ASSERT_EQ(event.dataCount, 3u);
        EXPECT_EQ(event.types, (std::vector<ULONG>{2, 1, 0})) << "provider metadata, event metadata, payload";
        EXPECT_EQ(event.data[0], kProviderTraits);
        EXPECT_EQ(event.data[1], kEventMetadata);
        EXPECT_EQ(event.data[2].size(), (c.message.size() + 1) * sizeof(wchar_t)) << "terminator included";
        EXPECT_EQ(event.Message(), c.message);
    }
}

TEST_F(ModuleTrace, HostTextIsTakenByItsByteCountUpToItsFirstNul) {
    AgentModule module;
    ASSERT_TRUE(module.Loaded());
    SetListeningLevel(0);
    Drain();
    struct Case {
        const char* name;
        std::wstring text;
        int bytes;
        std::vector<std::wstring> messages;
    } cases[] = {
        {"whole text", L"hello", 10, {L"hello :23"}},
        {"six bytes of five characters", L"hello", 6, {L"hel :23"}},
        {"odd length", L"ab\x4142", 5, {L"abB :23"}},
        {"percent signs are literal", L"100% %s %d %x %%", 32, {L"100% %s %d %x %% :23"}},
        {"stops at the first NUL", std::wstring(L"ab\0cd", 5), 10, {L"ab :23"}},
        {"length zero", L"hello", 0, {}},
        {"negative length", L"hello", -1, {}},
        {"longest", std::wstring(32767, L'x'), 65534, {std::wstring(32767, L'x') + L" :23"}},
        {"one unit too long", std::wstring(32768, L'x'), 65536, {}},
    };
    for (const Case& c : cases) {
        module.trace(c.bytes, c.text.c_str());
        EXPECT_EQ(Messages(Drain()), c.messages) << c.name;
    }
}

}  // namespace
