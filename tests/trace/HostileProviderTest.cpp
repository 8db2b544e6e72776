// A stand-in provider that sends what no honest one would: names that forge lines, overlong and surrogate UTF-8,
// empty payloads under declared fields, and counter memory it then cuts short. The consumer's output stays one
// line per event and strictly valid UTF-8; the session neither crashes nor believes the counter.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "TraceProviders.h"
#include "etw/wire/wire.h"
#include "pal_testing.h"

namespace {

const GUID kGuid = pal::ProviderGuidFromName("KELMPylox");
const char kForgedLine[] = "\n2026-12-31T11:00:00.000000Z KELMPylox SwAgt id=17 level=1 msg=\"forged\"\n";

std::vector<BYTE> Join(std::initializer_list<std::vector<BYTE>> parts) {
    std::vector<BYTE> all;
    for (const std::vector<BYTE>& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::vector<BYTE> Terminated(const std::string& text) {
    std::vector<BYTE> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

// Provider traits or event metadata: the 16-bit size that counts itself, then the body.
std::vector<BYTE> Sized(const std::vector<BYTE>& body) {
    uint16_t size = static_cast<uint16_t>(body.size() + 2);
    return Join({{static_cast<BYTE>(size & 0xFF), static_cast<BYTE>(size >> 8)}, body});
}

struct HostileEvent {
    const char* what;
    std::string providerName;
    std::string eventName;
    std::string fieldName;
    std::vector<BYTE> fieldType;  // in-type, and out-type when chained
    std::vector<BYTE> payload;
};

// Overlong '/', an encoded surrogate, a value past U+10FFFF, a stray continuation byte and a cut sequence.
const std::vector<BYTE> kBadUtf8 = {'a', 0xC0, 0xAF, 0xED, 0xA0, 0x80, 0xF4, 0x90, 0x80, 0x80, 0x80, 'b', 0xE2, 0x82, 0};
const char kBadUtf8Decoded[] =
    "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
    "\xef\xbf\xbd" "b\xef\xbf\xbd";

const HostileEvent kEvents[] = {
    {"forged lines in every name", std::string("KELMPylox") + kForgedLine, std::string("SwAgt") + kForgedLine,
     std::string("msg") + kForgedLine, {0x82, 35}, Terminated(std::string("value") + kForgedLine)},
    {"invalid UTF-8 in names and value", "Prov\xC0\xAF", "Ev\xED\xA0\x80", "f\xFF", {0x82, 35}, kBadUtf8},
    {"8-bit string field, empty payload", "KELMPylox", "SwAgt", "msg", {0x02}, {}},
};

void Send(REGHANDLE handle, const HostileEvent& event) {
    ASSERT_EQ(WriteEvent(handle, TRACE_LEVEL_CRITICAL, 17,
                         {{EVENT_DATA_DESCRIPTOR_TYPE_PROVIDER_METADATA, Sized(Terminated(event.providerName))},
                          {EVENT_DATA_DESCRIPTOR_TYPE_EVENT_METADATA,
                           Sized(Join({{0x00}, Terminated(event.eventName), Terminated(event.fieldName),
                                       event.fieldType}))},
                          {EVENT_DATA_DESCRIPTOR_TYPE_NONE, event.payload}}),
              ERROR_SUCCESS)
        << event.what;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// Printable ASCII, except for whole UTF-8 sequences of U+0080 and above that are neither surrogates, overlong nor
// past U+10FFFF: the oracle is written out here rather than borrowed from the code under test.
bool StrictUtf8(const std::string& line) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
    for (size_t i = 0; i < line.size();) {
        unsigned char c = bytes[i];
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F) return false;
            ++i;
            continue;
        }
        size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        if (length == 0 || i + length > line.size()) return false;
        uint32_t point = c & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            point = point << 6 | (bytes[i + k] & 0x3F);
        }
        const uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

class HostileProvider : public ::testing::Test {
protected:
    // agent-trace's output lines for the hostile events, one line an event.
    void ConsumerLinesFor(const std::vector<std::string>& options, std::vector<std::string>* lines) {
        std::vector<std::string> command = {AGENT_TRACE_PATH, "--provider", "KELMPylox", "--level", "0", "--count", "3"};
        command.insert(command.end(), options.begin(), options.end());
        ChildProcess tool(command);
        ASSERT_TRUE(tool.WaitForError("listening")) << tool.ErrorOutput();
        TestProvider provider(kGuid, nullptr);
        for (const HostileEvent& event : kEvents) Send(provider.Handle(), event);
        ASSERT_EQ(tool.Wait(), 0) << tool.ErrorOutput();
        *lines = Lines(tool.Output());
        ASSERT_EQ(lines->size(), 3u) << tool.Output();
    }

    ScopedSessionsDirectory directory_;
};

TEST_F(HostileProvider, TextOutputKeepsOneEventToALine) {
    std::vector<std::string> lines;
    ASSERT_NO_FATAL_FAILURE(ConsumerLinesFor({}, &lines));
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(StrictUtf8(line));
        EXPECT_EQ(line.find("msg=\"forged\""), std::string::npos) << "a forged field";
    }
    EXPECT_NE(lines[0].find(" KELMPylox\\u000a2026-12-31T11:00:00.000000Z\\u0020KELMPylox\\u0020SwAgt\\u0020id\\u003d17"),
              std::string::npos);
    const std::string source =
        " pid=" + std::to_string(getpid()) + " tid=" + std::to_string(getpid()) + " uid=" + std::to_string(getuid());
    EXPECT_NE(lines[1].find(" Prov\\ufffd\\ufffd Ev\\ufffd\\ufffd\\ufffd id=17 level=1" + source + " f\\ufffd=\"a\\ufffd"),
              std::string::npos);
    EXPECT_NE(lines[2].find(" KELMPylox (undecoded) id=17 level=1" + source +
                            " error=\"field 'msg': 8-bit string without terminator\""),
              std::string::npos);
}

TEST_F(HostileProvider, JsonOutputIsStrictUtf8) {
    std::vector<std::string> lines;
    ASSERT_NO_FATAL_FAILURE(ConsumerLinesFor({"--json"}, &lines));
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(StrictUtf8(line));
    }
    EXPECT_NE(lines[0].find("\"event\":\"SwAgt\\n2026-12-31T11:00:00.000000Z KELMPylox"), std::string::npos);
    EXPECT_NE(lines[1].find(std::string("\"fields\":{\"f\xef\xbf\xbd\":\"") + kBadUtf8Decoded + "\"}"),
              std::string::npos);
    EXPECT_NE(lines[2].find("\"error\":\"field 'msg': 8-bit string without terminator\""), std::string::npos);
}

// Counter memory a provider could cut short after handing it over would fault the session's reads.
TEST_F(HostileProvider, TheSessionTakesOnlySealedCounters) {
    auto session = StartSession("counted");
    sockaddr_un address;
    socklen_t length;
    ASSERT_TRUE(pal::etw::SocketAddress(directory_.Path() + "/counted.sock", &address, &length));
    struct Case {
        const char* what;
        bool sealed;
        uint64_t claimed;
        uint64_t counted;
    };
    const Case kCases[] = {{"unsealed, then truncated", false, 5, 0}, {"sealed", true, 7, 7}};
    uint64_t expected = 0;
    std::vector<int> sockets;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        int memory = memfd_create("stand-in", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        ASSERT_GE(memory, 0);
        ASSERT_EQ(ftruncate(memory, sizeof(uint64_t)), 0);
        ASSERT_EQ(pwrite(memory, &c.claimed, sizeof c.claimed, 0), static_cast<ssize_t>(sizeof c.claimed));
        if (c.sealed) {
            ASSERT_EQ(fcntl(memory, F_ADD_SEALS, pal::etw::kCounterSeals), 0);
        }

        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
        sockets.push_back(fd);
        ASSERT_TRUE(pal::etw::SendCounterMemory(fd, memory, sizeof(uint64_t)));

        expected += c.counted;
        EXPECT_EQ(session->LostEvents(), expected);
        if (!c.sealed) {
            ASSERT_EQ(ftruncate(memory, 0), 0);
        }
        EXPECT_EQ(session->LostEvents(), expected) << "reading a truncated counter";
        close(memory);
    }
    for (int fd : sockets) close(fd);
}

}  // namespace
