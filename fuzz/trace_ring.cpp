// A session's ring reader against whatever a hostile provider writes into the ring it hands over: positions that
// jump, stall or go backwards, record sizes past the ring or the data, records that wrap around its end, lost
// counts. The input is a list of steps, each an opcode byte and its operands (little-endian):
//   0 POSITION(8)             publish the provider's write position, then let the session read
//   1 OFFSET(4) LENGTH(2) ... write LENGTH bytes at OFFSET of the ring, wrapping at its end
//   2 RECORD(2) PID TID(1)    write a whole event record at the write position and publish it; PID and TID
//                             choose the writer it names: bit 0 another process's pid, bit 1 a foreign thread
//   3 COUNT(8)                set the provider's lost-event count
// Every event the session delivers must name this process, the connection's peer, and carry this user.
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "etw/wire/wire.h"
#include "fuzzer.h"
#include "pal/host/tracesession.h"

namespace {

using namespace pal::etw;

constexpr size_t kMemoryBytes = RingMemoryBytes(pal::kDefaultTraceBufferBytes);

std::unique_ptr<pal::TraceSession> session;
std::string socketPath;

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Integer(uint64_t* value, size_t bytes) {
        if (size_ - offset_ < bytes) return false;
        *value = 0;
        for (size_t i = bytes; i-- > 0;) *value = (*value << 8) | data_[offset_ + i];
        offset_ += bytes;
        return true;
    }
    const uint8_t* Take(size_t bytes) {
        if (size_ - offset_ < bytes) return nullptr;
        offset_ += bytes;
        return data_ + offset_ - bytes;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};

// Reads whatever the session will give now, checking each event's writer.
void Drain() {
    pal::TraceEventRecord event;
    while (session->NextEvent(&event, 0)) {
        if (event.processId != static_cast<uint32_t>(getpid()) || event.userId != getuid()) abort();
    }
    std::string notice;
    while (session->NextNotice(&notice)) {
    }
}

}  // namespace

int FuzzerInitialize(int*, char***) {
    char directory[] = "/tmp/fuzz-trace-ring.XXXXXX";
    if (mkdtemp(directory) == nullptr) return 1;
    setenv("PAL_TRACE_SESSIONS_DIR", directory, 1);
    std::string error;
    session = pal::TraceSession::Start("fuzz", &error);
    if (session == nullptr) return 1;
    socketPath = SessionFile(directory, "fuzz", kSocketSuffix);
    // The directory goes once the harness ends; the session removes its own files.
    atexit([] {
        session.reset();
        rmdir(getenv("PAL_TRACE_SESSIONS_DIR"));
    });
    return 0;
}

int FuzzerTestOneInput(const uint8_t* data, size_t size) {
    int memory = memfd_create("fuzz-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memory < 0 || ftruncate(memory, kMemoryBytes) != 0 || fcntl(memory, F_ADD_SEALS, kCounterSeals) != 0)
        abort();
    void* mapped = mmap(nullptr, kMemoryBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
    if (mapped == MAP_FAILED) abort();
    auto* ring = static_cast<RingLayout*>(mapped);
    BYTE* events = static_cast<BYTE*>(mapped) + kRingHeaderBytes;
    sockaddr_un address;
    socklen_t length;
    int connection = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (!SocketAddress(socketPath, &address, &length) ||
        connect(connection, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        !SendCounterMemory(connection, memory, kMemoryBytes)) {
        abort();
    }

    Input input(data, size);
    uint64_t written = 0;
    uint64_t opcode;
    while (input.Integer(&opcode, 1)) {
        uint64_t value = 0, offset = 0, bytes = 0, writer = 0;
        if (opcode % 4 == 0) {
            if (!input.Integer(&value, 8)) break;
            written = value;
            __atomic_store_n(&ring->written, written, __ATOMIC_RELEASE);
            Drain();
        } else if (opcode % 4 == 1) {
            if (!input.Integer(&offset, 4) || !input.Integer(&bytes, 2)) break;
            const uint8_t* chunk = input.Take(bytes);
            if (chunk == nullptr) break;
            CopyToRing(events, pal::kDefaultTraceBufferBytes, offset, chunk, bytes);
        } else if (opcode % 4 == 2) {
            if (!input.Integer(&bytes, 2) || !input.Integer(&writer, 1)) break;
            WireEventHeader header{};
            header.magic = kWireMagic;
            header.headerSize = sizeof header;
            header.processId = (writer & 1) != 0 ? 1 : static_cast<uint32_t>(getpid());
            header.threadId = (writer & 2) != 0 ? 1 : static_cast<uint32_t>(syscall(SYS_gettid));
            // A record that claims `bytes` of message, of which the event header is the start.
            const size_t message = bytes < sizeof header ? sizeof header : bytes;
            RingRecordHeader record{static_cast<uint32_t>(message), 0};
            CopyToRing(events, pal::kDefaultTraceBufferBytes, written, &record, sizeof record);
            CopyToRing(events, pal::kDefaultTraceBufferBytes, written + sizeof record, &header, sizeof header);
            written += RingRecordBytes(message);
            __atomic_store_n(&ring->written, written, __ATOMIC_RELEASE);
            Drain();
        } else {
            if (!input.Integer(&value, 8)) break;
            __atomic_store_n(&ring->lost, value, __ATOMIC_RELAXED);
        }
    }
    Drain();
    close(connection);
    Drain();
    session->LostEvents();
    munmap(mapped, kMemoryBytes);
    close(memory);
    return 0;
}
