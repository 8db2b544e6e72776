// A stand-in provider that sends what no honest one would: names that forge lines, overlong and surrogate UTF-8,
// empty payloads under declared fields, and counter memory it then cuts short. The consumer's output stays one
// line per event and strictly valid UTF-8; the session neither crashes nor believes the counter.
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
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

// A provider of the test's own making with a ring like a real one's, which names whatever writer it likes.
class StandInRingProvider {
public:
    explicit StandInRingProvider(const std::string& socketPath, size_t capacity = pal::kDefaultTraceBufferBytes)
        : capacity_(capacity), memoryBytes_(pal::etw::RingMemoryBytes(capacity)) {
        memory_ = memfd_create("stand-in-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (memory_ < 0 || ftruncate(memory_, static_cast<off_t>(memoryBytes_)) != 0 ||
            fcntl(memory_, F_ADD_SEALS, pal::etw::kCounterSeals) != 0) {
            return;
        }
        void* mapped = mmap(nullptr, memoryBytes_, PROT_READ | PROT_WRITE, MAP_SHARED, memory_, 0);
        if (mapped == MAP_FAILED) return;
        ring_ = static_cast<pal::etw::RingLayout*>(mapped);
        sockaddr_un address;
        socklen_t length;
        socket_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        connected_ = pal::etw::SocketAddress(socketPath, &address, &length) &&
                     connect(socket_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                     pal::etw::SendCounterMemory(socket_, memory_, static_cast<uint32_t>(memoryBytes_));
    }
    ~StandInRingProvider() {
        if (ring_ != nullptr) munmap(ring_, memoryBytes_);
        if (socket_ >= 0) close(socket_);
        if (memory_ >= 0) close(memory_);
    }
    bool Connected() const { return connected_; }

    // An event without data that claims to come from `pid` and `tid`.
    void Write(uint32_t pid, uint32_t tid, USHORT id) {
        pal::etw::WireEventHeader header{};
        header.magic = pal::etw::kWireMagic;
        header.headerSize = sizeof header;
        header.processId = pid;
        header.threadId = tid;
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        header.timestampNs = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
        header.provider = kGuid;
        header.descriptor.Id = id;
        header.descriptor.Level = TRACE_LEVEL_CRITICAL;
        pal::etw::RingRecordHeader record{sizeof header, 0};
        BYTE* events = reinterpret_cast<BYTE*>(ring_) + pal::etw::kRingHeaderBytes;
        pal::etw::CopyToRing(events, capacity_, written_, &record, sizeof record);
        pal::etw::CopyToRing(events, capacity_, written_ + sizeof record, &header, sizeof header);
        written_ += pal::etw::RingRecordBytes(sizeof header);
        __atomic_store_n(&ring_->written, written_, __ATOMIC_RELEASE);
    }
    void Wake() {
        uint32_t wake = pal::etw::kWakeMagic;
        ASSERT_EQ(send(socket_, &wake, sizeof wake, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof wake));
    }

private:
    const size_t capacity_;
    const size_t memoryBytes_;
    int memory_ = -1;
    int socket_ = -1;
    pal::etw::RingLayout* ring_ = nullptr;
    bool connected_ = false;
    uint64_t written_ = 0;
};

// The session knows which process connected: an event that names another process as its writer, or a thread of
// another process, is refused and said so; a thread that no process has is shown as claimed; the uid is shown.
TEST_F(HostileProvider, ALyingWriterIsRefusedAndTheUidShown) {
    const uint32_t self = static_cast<uint32_t>(getpid());
    const uint32_t thread = static_cast<uint32_t>(syscall(SYS_gettid));
    ASSERT_NE(self, 1u) << "pid 1 stands for another process here";
    const uint32_t kNoSuchThread = 0x3FFFFF;  // the last id the kernel can hand out
    ASSERT_NE(access(("/proc/" + std::to_string(kNoSuchThread)).c_str(), F_OK), 0) << "a thread has that id";
    struct Case {
        const char* what;
        uint32_t pid;
        uint32_t tid;
        bool shown;
    };
    const Case kCases[] = {
        {"the truth", self, thread, true},
        {"another process", 1, 1, false},
        {"a thread of another process", self, 1, false},
        {"a thread nobody has", self, kNoSuchThread, true},
        {"the truth again", self, thread, true},
    };
    ChildProcess tool({AGENT_TRACE_PATH, "--provider", "KELMPylox", "--level", "0", "--count", "3", "--session",
                       "watched"});
    ASSERT_TRUE(tool.WaitForError("listening")) << tool.ErrorOutput();
    StandInRingProvider liar(directory_.Path() + "/watched.sock");
    ASSERT_TRUE(liar.Connected());
    for (size_t i = 0; i < std::size(kCases); ++i) liar.Write(kCases[i].pid, kCases[i].tid, static_cast<USHORT>(i));
    liar.Wake();
    ASSERT_EQ(tool.Wait(), 0) << tool.ErrorOutput();
    std::vector<std::string> lines = Lines(tool.Output());
    std::vector<std::string> expected;
    for (size_t i = 0; i < std::size(kCases); ++i) {
        if (!kCases[i].shown) continue;
        expected.push_back(" id=" + std::to_string(i) + " level=1 pid=" + std::to_string(kCases[i].pid) +
                           " tid=" + std::to_string(kCases[i].tid) + " uid=" + std::to_string(getuid()) + " ");
    }
    // The refused ones count as lost, shown last as no event of that provider followed them.
    expected.push_back("lost events: 2");
    ASSERT_EQ(lines.size(), expected.size()) << tool.Output();
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
    EXPECT_NE(tool.ErrorOutput().find("refused events of process " + std::to_string(self) + " (uid " +
                                      std::to_string(getuid()) + ") that name pid 1 tid 1 as their writer"),
              std::string::npos)
        << tool.ErrorOutput();
}

// A provider makes its ring of the size the session asked for, and one built before sessions chose a size makes the
// default: the session reads a ring of any allowed size it is handed, wrapping at that ring's end.
TEST_F(HostileProvider, TheSessionReadsARingOfTheSizeItIsHanded) {
    auto session = StartSession("sized");
    StandInRingProvider provider(directory_.Path() + "/sized.sock", pal::kMinTraceBufferBytes);
    ASSERT_TRUE(provider.Connected());
    const uint32_t self = static_cast<uint32_t>(getpid());
    const uint32_t thread = static_cast<uint32_t>(syscall(SYS_gettid));
    // Batches of a quarter of the ring, read before the next one: three times round it.
    const size_t perBatch = pal::kMinTraceBufferBytes / 4 / pal::etw::RingRecordBytes(sizeof(pal::etw::WireEventHeader));
    USHORT id = 0;
    pal::TraceEventRecord event;
    for (int batch = 0; batch < 12; ++batch) {
        const USHORT first = id;
        for (size_t i = 0; i < perBatch; ++i) provider.Write(self, thread, id++);
        provider.Wake();
        for (size_t i = 0; i < perBatch; ++i) {
            ASSERT_TRUE(session->NextEvent(&event, 10000)) << "batch " << batch << ", event " << i;
            ASSERT_EQ(event.descriptor.Id, static_cast<USHORT>(first + i)) << "batch " << batch;
        }
    }
    EXPECT_EQ(session->LostEvents(), 0u) << "the session took the ring for another size";
}

}  // namespace
