// What trace providers and trace sessions share: the sessions directory, session files and the event wire format.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <time.h>

#include <string>
#include <vector>

#include "internal.h"
#include "pal/evntprov.h"
#include "pal/host/tracesession.h"

namespace pal::etw {

// One event on a session connection is one SOCK_SEQPACKET message: this header, then per data descriptor a
// WireDataHeader followed by its bytes. Native byte order: both ends are on the same machine.
constexpr uint32_t kWireMagic = 0x31455450;  // "PTE1"
struct WireEventHeader {
    uint32_t magic;
    uint16_t headerSize;
    uint16_t dataCount;
    uint32_t processId;
    uint32_t threadId;
    uint64_t timestampNs;
    GUID provider;
    EVENT_DESCRIPTOR descriptor;
};
struct WireDataHeader {
    uint32_t size;
    uint8_t type;
    uint8_t reserved[3];
};

// The first message on each connection: a memfd (SCM_RIGHTS) that the provider made and sealed against
// shrinking and growing, of `size` bytes. It starts with the provider's count of the events it dropped for this
// session, which the provider raises and the session only reads. When it is larger than the counter, a ring of
// events follows (RingLayout): the provider writes events there and the socket only carries wake-ups. Neither side
// can cut the memory from under the other's mapping, and each checks every offset the other wrote.
constexpr uint32_t kCounterMagic = 0x31435450;  // "PTC1"
struct WireCounterHeader {
    uint32_t magic;
    uint32_t size;  // of the memory
};
constexpr size_t kLostCounterBytes = sizeof(uint64_t);
// What each side demands of the other's memfd before mapping it.
constexpr int kCounterSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
// Sends that first message for `memoryFd`, of `bytes`, without waiting; false unless it went whole.
bool SendCounterMemory(int socket, int memoryFd, uint32_t bytes);

// The ring's memory: a page of positions, each on a cache line of its own, then the events. Positions count bytes
// since the start and only grow; a position modulo the capacity is where it lies in the ring.
struct RingLayout {
    alignas(64) uint64_t lost;          // provider: events dropped, the ring being full or the event too large
    alignas(64) uint64_t written;       // provider: end of the last whole event (release)
    alignas(64) uint64_t read;          // session: end of the last event it took (release)
    alignas(64) uint32_t readerWaiting; // session: 1 while it sleeps or is about to; the provider clears it and wakes
};
constexpr size_t kRingHeaderBytes = 4096;
static_assert(sizeof(RingLayout) <= kRingHeaderBytes, "ring positions overflow their page");
// The session chooses the ring's capacity (its buffer size), a power of two within the bounds of
// TraceBufferSizeProblem, so that a position finds its place with a mask.
bool ValidRingCapacity(uint64_t capacity);
constexpr size_t RingMemoryBytes(size_t capacity) { return kRingHeaderBytes + capacity; }
// Each event in the ring: this, then its wire message (below), then padding to the next 8 bytes.
struct RingRecordHeader {
    uint32_t size;         // of the wire message
    uint32_t droppedBefore; // events the provider dropped for this session since the previous one it wrote (capped)
};
constexpr size_t kRingAlignment = 8;
constexpr size_t RingRecordBytes(size_t messageSize) {
    return (sizeof(RingRecordHeader) + messageSize + kRingAlignment - 1) & ~(kRingAlignment - 1);
}
// Copies into or out of a ring of `capacity` at a position, wrapping at its end; `bytes` is at most the capacity.
void CopyToRing(BYTE* ring, size_t capacity, uint64_t position, const void* from, size_t bytes);
void CopyFromRing(const BYTE* ring, size_t capacity, uint64_t position, void* to, size_t bytes);
// A provider that found the session asleep tells it so with this one message, which carries nothing else.
constexpr uint32_t kWakeMagic = 0x31575450;  // "PTW1"

// An event's time, and a session's instance: nanoseconds since 1970. Inline, as every event written reads it.
inline uint64_t WallClockNs() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

constexpr ULONG kMaxDataDescriptors = 128;
// Larger than the 64 KiB of the Windows buffers on purpose: a full-length host message must arrive whole.
constexpr size_t kMaxEventDataBytes = 128 * 1024;
constexpr size_t kMaxWireMessage =
    sizeof(WireEventHeader) + kMaxDataDescriptors * sizeof(WireDataHeader) + kMaxEventDataBytes;
static_assert(RingRecordBytes(kMaxWireMessage) <= kMinTraceBufferBytes, "the smallest ring must hold any event");

struct SessionProvider {
    GUID provider{};
    UCHAR level = 0;
    ULONGLONG matchAny = 0;
    ULONGLONG matchAll = 0;
    uint64_t captureCount = 0;  // raised by each capture-state request
};

struct SessionControl {
    std::string instance;  // tells a restarted session of the same name from its predecessor
    uint64_t generation = 0;
    uint64_t ringCapacity = kDefaultTraceBufferBytes;  // of the ring each provider makes for the session
    std::vector<SessionProvider> providers;
};

// The sessions directory (setting PAL_TRACE_SESSIONS_DIR, read at each call), created when missing.
// Empty, with a message in `error`, when no usable directory exists. `forProvider`: where a provider looks for
// sessions. Without the setting, the system directory serves every provider that may search it, while only
// those who may write in it (root, and a tracing group) start sessions there.
std::string SessionsDirectory(std::string* error, bool forProvider = false);

// The sessions directory of this process alone (setting PAL_TRACE_PROCESS_SESSIONS_DIR), which its providers join
// besides the shared one: a host that set it up listens to its own providers without any right to the shared one.
// It must be a private directory of this user. Empty when not set, or, with a message in `error`, not usable.
std::string ProcessSessionsDirectory(std::string* error);

// The system directory that providers of every user share: a session there opens its files to them.
bool IsSharedSessionsDirectory(const std::string& directory);
// Gives a session file in a shared directory the mode that lets providers of other users reach it.
bool ShareSessionFile(const std::string& directory, const std::string& path, mode_t mode, std::string* error);

// Letters, digits, '.', '_' and '-', at most 64, not starting with '.': a session name never leaves the directory.
bool ValidSessionName(const std::string& name);

constexpr const char kControlSuffix[] = ".ctl";
constexpr const char kSocketSuffix[] = ".sock";
constexpr const char kLockSuffix[] = ".lock";
// Files whose names start with this are sync markers of the notification thread, never session files.
constexpr const char kSyncMarkerPrefix[] = ".sync.";

std::string SessionFile(const std::string& directory, const std::string& name, const char* suffix);

std::string FormatControl(const SessionControl& control);
bool ParseControl(const std::string& text, SessionControl* control);
// `owner`, when given, receives the user that owns the file: the user who runs the session.
bool ReadControlFile(const std::string& path, SessionControl* control, uid_t* owner = nullptr);

// Every session whose control file parses, sorted by name; dead ones that left their files behind among them.
struct NamedSession {
    std::string name;
    SessionControl control;
    uid_t owner = 0;
};
std::vector<NamedSession> ReadSessions(const std::string& directory);
// Whether a session of that name listens on its socket now.
bool SessionListens(const std::string& directory, const std::string& name);

// Each session costs every provider it enables a ring and a socket: a provider serves at most this many sessions
// at a time, and at most kMaxSessionsPerUser of one user, so that no one user takes all of them. A user runs at
// most kMaxSessionsPerUser sessions in one directory.
constexpr size_t kMaxSessionsPerProvider = 8;
constexpr size_t kMaxSessionsPerUser = 4;
// Replaces the control file atomically (temporary file, then rename), so readers see the old or the new one.
bool WriteControlFile(const std::string& directory, const std::string& name, const SessionControl& control,
                      std::string* error);

bool SocketAddress(const std::string& path, sockaddr_un* address, socklen_t* length);

// One event message as a session received it, in bytes that do not change meanwhile. False, with `event` as it
// was, when it is cut short, overlong or not an event.
bool ParseWireEvent(const BYTE* bytes, size_t size, TraceEventRecord* event);


// A GUID as 36 characters of lower-case hexadecimal with hyphens, and back (braces allowed around it).
std::string GuidText(const GUID& guid);
bool ParseGuidText(const std::string& text, GUID* guid);

}  // namespace pal::etw
