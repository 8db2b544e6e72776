// The sessions directory, the session control file and socket addresses, shared by providers and sessions.
#include "etw/wire/wire.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "byte_reader.h"
#include "internal.h"
#include "pal/host/descriptor.h"
#include "pal/host/tracesession.h"

namespace pal::etw {
namespace {

// Locates the directory that trace sessions and providers meet in, keeps each session's settings
// there as a small text file, and holds the encodings both sides share: events, ring copies,
// socket addresses and GUID text. SessionsDirectory chooses the place, WriteControlFile formats a
// SessionControl and renames it into that place, and ReadSessions lists the directory and parses
// each control file back. FormatControl and ParseControl must agree line for line, as must
// CopyToRing and CopyFromRing on where a position falls. No state is kept between calls: what is
// shared lives in the file system. Failures come back as false or an empty result, with the reason
// in the error string where one is taken.
constexpr const char kSystemSessionsDirectory[] = "/run/agent-trace";
// Compared as a whole line by ParseControl, so changing any part of it, the number included, makes
// older readers refuse the file.
constexpr const char kControlHeader[] = "agent-trace-session 1";
// 1048576 bytes. ReadControlFile applies it twice, to the size the file reports and to the bytes
// actually read.
constexpr size_t kMaxControlBytes = 1 << 20;

// A provider only has to list the directory and open what is in it, so it needs read and search. A
// session creates and renames files there, so it needs write and search instead.
bool IsUsableSystemDirectory(const char* path, bool forProvider) {
    struct stat status;
    return stat(path, &status) == 0 && S_ISDIR(status.st_mode) &&
           access(path, forProvider ? R_OK | X_OK : W_OK | X_OK) == 0;
}

// A per-user directory must be ours and closed to others, or another user could listen to our providers.
bool EnsurePrivateDirectory(const std::string& path, std::string* error) {
    // EEXIST only says that something has the name, perhaps a file or a link, so the checks below
    // run whether or not the directory was just made.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot create " + path + ": " + strerror(errno);
        return false;
    }
    // lstat, not stat: a symbolic link is judged as a link and fails S_ISDIR, even when it points
    // to a private directory.
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) {
        *error = "cannot inspect " + path + ": " + strerror(errno);
        return false;
    }
    // The mask covers every group and other bit: mode 0700 gives 0 and passes, mode 0750 gives 050
    // and is refused.
    if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid() || (status.st_mode & 0077) != 0) {
        *error = path + " is not a private directory of this user";
        return false;
    }
    return true;
}

// The user's home, where no other user may create or replace anything: $HOME, else the password database's, and
// only when it is this user's own directory and closed to writes by anyone else.
bool OwnHome(std::string* home, std::string* error) {
    const char* configured = Setting("HOME", nullptr);
    // A relative HOME counts as unset, since the result would otherwise depend on the current
    // directory.
    std::string path = configured != nullptr && configured[0] == '/' ? configured : "";
    if (path.empty()) {
        passwd entry;
        passwd* found = nullptr;
        std::vector<char> buffer(16384);
        // getpwuid_r returns 0 with a null found when the user has no entry, so both are tested.
        // The strings of the entry live in buffer, which is why pw_dir is copied into path before
        // the block ends.
        if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
            found->pw_dir != nullptr && found->pw_dir[0] == '/') {
            path = found->pw_dir;
        }
    }
    struct stat status;
    if (path.empty() || stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        *error = "no trace sessions directory: neither " + std::string(kSystemSessionsDirectory) +
                 " nor XDG_RUNTIME_DIR nor a home directory exists";
        return false;
    }
    // Only write bits matter here, unlike in EnsurePrivateDirectory: a home of mode 0755 passes,
    // while 0775 leaves 020 and is refused.
    if (status.st_uid != geteuid() || (status.st_mode & 0022) != 0) {
        *error = "no trace sessions directory: neither " + std::string(kSystemSessionsDirectory) +
                 " nor XDG_RUNTIME_DIR exists, and the home directory " + path +
                 " is not this user's own, closed to writes by others";
        return false;
    }
    *home = path;
    return true;
}

// Digits only: no sign, no blank, nothing after them, no overflow.
bool ParseDecimal(const std::string& text, uint64_t* value) {
    // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so stoull cannot
    // throw. The price is that the 20-digit values up to 18446744073709551615 are refused too.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *value = std::stoull(text);
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Unlike SessionsDirectory, this never creates the directory; it must already exist as a private
// one. An empty result with the error left untouched means nothing is configured, while an empty
// result with a message means the configured path was refused.
std::string ProcessSessionsDirectory(std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    const char* configured = Setting("PAL_TRACE_PROCESS_SESSIONS_DIR", nullptr);
    if (configured == nullptr || configured[0] == '\0') return {};
    struct stat status;
    if (lstat(configured, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != geteuid() ||
        (status.st_mode & 0077) != 0) {
        *error = std::string(configured) + " is not a private directory of this user";
        return {};
    }
    return configured;
}

// A configured directory is never treated as shared, even when it names the system path, so its
// files keep the mode they were created with.
bool IsSharedSessionsDirectory(const std::string& directory) {
    return Setting("PAL_TRACE_SESSIONS_DIR", nullptr) == nullptr && directory == kSystemSessionsDirectory;
}

// Outside the shared directory this succeeds without touching the file. Inside it, chmod sets the
// exact mode, which the mode given to open would not, because the umask is taken away from that.
bool ShareSessionFile(const std::string& directory, const std::string& path, mode_t mode, std::string* error) {
    if (!IsSharedSessionsDirectory(directory) || chmod(path.c_str(), mode) == 0) return true;
    *error = "cannot open " + path + " to the providers of other users: " + strerror(errno);
    return false;
}

// The first match wins: the configured directory, the system directory, XDG_RUNTIME_DIR, then the
// home directory. An empty string means failure, with the reason in error. Providers and sessions
// must reach the same answer to find each other, so a change to this order affects both.
std::string SessionsDirectory(std::string* error, bool forProvider) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    // An empty setting still counts as configured here: mkdir fails on it and the call ends with
    // an error, with no fall back to the other places.
    if (const char* configured = Setting("PAL_TRACE_SESSIONS_DIR", nullptr); configured != nullptr) {
        std::string path(configured);
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = "cannot create " + path + ": " + strerror(errno);
            return {};
        }
        struct stat status;
        if (stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            *error = path + " is not a directory";
            return {};
        }
        return path;
    }
    // A provider that fails this test goes on to the per-user directory. A session goes on only
    // when the system directory does not exist, and otherwise stops at the error below.
    if (IsUsableSystemDirectory(kSystemSessionsDirectory, forProvider)) return kSystemSessionsDirectory;
    // Where the system directory exists, the providers are there: a session elsewhere would hear none of them.
    struct stat system;
    if (!forProvider && stat(kSystemSessionsDirectory, &system) == 0 && S_ISDIR(system.st_mode)) {
        *error = std::string("only root and the members of the group of ") + kSystemSessionsDirectory +
                 " may start trace sessions";
        return {};
    }
    std::string path;
    const char* runtime = Setting("XDG_RUNTIME_DIR", nullptr);
    if (runtime != nullptr && runtime[0] == '/') {
        path = std::string(runtime) + "/agent-trace";
    } else {
        // Not a shared directory such as /tmp, where another user could take the name first.
        std::string home;
        if (!OwnHome(&home, error)) return {};
        path = home + "/.agent-trace";
    }
    if (!EnsurePrivateDirectory(path, error)) return {};
    return path;
}

// The name becomes part of a file name, so a slash must not get in. Refusing a leading dot rules
// out "." and ".." and also keeps session names apart from the temporary files of
// WriteControlFile.
bool ValidSessionName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    for (char c : name) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

std::string SessionFile(const std::string& directory, const std::string& name, const char* suffix) {
    return directory + "/" + name + suffix;
}

std::string FormatControl(const SessionControl& control) {
    std::string text = std::string(kControlHeader) + "\n";
    text += "instance " + control.instance + "\n";
    text += "generation " + std::to_string(control.generation) + "\n";
    // Only when it differs from the default: providers built before sessions chose it refuse a line they do not
    // know, and still serve every session that keeps the default.
    if (control.ringCapacity != kDefaultTraceBufferBytes) {
        text += "ring " + std::to_string(control.ringCapacity) + "\n";
    }
    for (const SessionProvider& provider : control.providers) {
        // The longest line is 131 characters, with a 36-character GUID, a three-digit level, two
        // 16-digit masks and a 20-digit count, so it fits with its terminator. A new field must be
        // counted against the 160.
        char line[160];
        snprintf(line, sizeof line, "provider %s level %u any 0x%llx all 0x%llx capture %llu\n",
                 GuidText(provider.provider).c_str(), provider.level,
                 static_cast<unsigned long long>(provider.matchAny),
                 static_cast<unsigned long long>(provider.matchAll),
                 static_cast<unsigned long long>(provider.captureCount));
        text += line;
    }
    return text;
}

// Lines may come in any order after the header, and blank ones are skipped, but an unknown keyword
// refuses the whole file. That is why FormatControl must be careful about adding lines.
bool ParseControl(const std::string& text, SessionControl* control) {
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != kControlHeader) return false;
    // Filled apart from the caller's object and moved over only at the end, so a refused file
    // leaves *control as it was.
    SessionControl parsed;
    bool haveInstance = false;
    bool haveGeneration = false;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string keyword;
        words >> keyword;
        if (keyword == "instance") {
            haveInstance = static_cast<bool>(words >> parsed.instance);
        } else if (keyword == "generation") {
            haveGeneration = static_cast<bool>(words >> parsed.generation);
        } else if (keyword == "ring") {
            // Whoever may run a session writes this: a capacity outside the bounds is no session's.
            std::string capacity;
            if (!(words >> capacity) || !ParseDecimal(capacity, &parsed.ringCapacity) ||
                !ValidRingCapacity(parsed.ringCapacity)) {
                return false;
            }
        } else if (keyword == "provider") {
            std::string guid, levelWord, anyWord, allWord, captureWord;
            unsigned level = 0;
            std::string any, all;
            SessionProvider provider;
            // The fixed words are read as data and then compared, so a line with fields missing or
            // in another order is refused. The level is checked before it is narrowed to UCHAR,
            // where 256 would turn into 0.
            if (!(words >> guid >> levelWord >> level >> anyWord >> any >> allWord >> all >> captureWord >>
                  provider.captureCount) ||
                levelWord != "level" || anyWord != "any" || allWord != "all" || captureWord != "capture" ||
                level > 255 || !ParseGuidText(guid, &provider.provider)) {
                return false;
            }
            char* end = nullptr;
            // Base 16 accepts the 0x prefix that FormatControl writes. The end pointer shows
            // whether the whole word was used: "0x1f" gives 31, while "0x1g" stops at the g and is
            // refused.
            provider.matchAny = strtoull(any.c_str(), &end, 16);
            if (end == any.c_str() || *end != '\0') return false;
            provider.matchAll = strtoull(all.c_str(), &end, 16);
            if (end == all.c_str() || *end != '\0') return false;
            provider.level = static_cast<UCHAR>(level);
            parsed.providers.push_back(provider);
        } else if (!keyword.empty()) {
            return false;
        }
    }
    // Both lines are required. The ring line is not, because FormatControl leaves it out for the
    // default capacity.
    if (!haveInstance || !haveGeneration) return false;
    *control = std::move(parsed);
    return true;
}

bool ReadControlFile(const std::string& path, SessionControl* control, uid_t* owner) {
    // Anyone who may run a session writes here: a FIFO or a device in place of the file must not stall a provider.
    Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.Valid()) return false;
    struct stat status;
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read below even if the name is replaced meanwhile.
    if (fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<uint64_t>(status.st_size) > kMaxControlBytes) {
        return false;
    }
    std::string text;
    char chunk[4096];
    ssize_t got;
    while ((got = read(fd.Get(), chunk, sizeof chunk)) > 0 && text.size() <= kMaxControlBytes) text.append(chunk, got);
    // Only a got of 0 means the end of the file was reached. A read error leaves it negative, and
    // a file that still yields bytes after text has passed the limit leaves it positive; both are
    // refused.
    if (got != 0 || !ParseControl(text, control)) return false;
    // Taken from the same fstat as the checks, so the owner reported belongs to the contents that
    // were parsed.
    if (owner != nullptr) *owner = status.st_uid;
    return true;
}

namespace {
bool EndsWith(const std::string& text, const char* suffix) {
    size_t suffixLength = strlen(suffix);
    return text.size() >= suffixLength && text.compare(text.size() - suffixLength, suffixLength, suffix) == 0;
}
}  // namespace

// A directory that cannot be opened gives the same empty list as one without sessions. Files with
// a bad name or unreadable contents are skipped, so one broken file does not hide the other
// sessions.
std::vector<NamedSession> ReadSessions(const std::string& directory) {
    std::vector<NamedSession> sessions;
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) return sessions;
    while (dirent* entry = readdir(listing)) {
        std::string file = entry->d_name;
        if (!EndsWith(file, kControlSuffix)) continue;
        NamedSession session;
        session.name = file.substr(0, file.size() - strlen(kControlSuffix));
        if (!ValidSessionName(session.name)) continue;
        if (!ReadControlFile(directory + "/" + file, &session.control, &session.owner)) continue;
        sessions.push_back(std::move(session));
    }
    closedir(listing);
    // readdir promises no order; sorting by name makes the result the same for the same set of
    // files.
    std::sort(sessions.begin(), sessions.end(),
              [](const NamedSession& a, const NamedSession& b) { return a.name < b.name; });
    return sessions;
}

bool SessionListens(const std::string& directory, const std::string& name) {
    sockaddr_un address;
    socklen_t length;
    if (!SocketAddress(SessionFile(directory, name, kSocketSuffix), &address, &length)) return false;
    Descriptor probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // A socket file can outlive its listener, and connect is then refused, so the file's presence
    // proves nothing. EAGAIN from a non-blocking connect means the listener's queue is full, which
    // still proves that one exists.
    return probe.Valid() && (connect(probe.Get(), reinterpret_cast<sockaddr*>(&address), length) == 0 ||
                             errno == EAGAIN);
}

// Readers see either the old contents or the new, never a part: the text is written under a
// temporary name, closed, given its final mode and only then renamed over the real one. Each
// failure after the file is created removes the temporary.
bool WriteControlFile(const std::string& directory, const std::string& name, const SessionControl& control,
                      std::string* error) {
    std::string finalPath = SessionFile(directory, name, kControlSuffix);
    // A dot name: the notification thread ignores it, and only the rename announces the change.
    std::string temporaryPath = directory + "/." + name + kControlSuffix + ".tmp";
    Descriptor fd(open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.Valid()) {
        *error = "cannot create " + temporaryPath + ": " + strerror(errno);
        return false;
    }
    std::string text = FormatControl(control);
    size_t written = 0;
    // write may take fewer bytes than offered, so the loop goes on from where the last call
    // stopped.
    while (written < text.size()) {
        ssize_t put =
            pal::RetryOnInterrupt([&] { return write(fd.Get(), text.data() + written, text.size() - written); });
        if (put <= 0) break;
        written += static_cast<size_t>(put);
    }
    bool complete = written == text.size();
    // close can report a write error that write itself did not, so its result counts before the
    // file is put in place.
    if (fd.Close() != 0) complete = false;
    if (!complete) {
        *error = "cannot write " + temporaryPath + ": " + strerror(errno);
        unlink(temporaryPath.c_str());
        return false;
    }
    // Must come before the rename. Otherwise providers of other users could be told of a file that
    // is still mode 0600 and fail to open it.
    if (!ShareSessionFile(directory, temporaryPath, 0644, error)) {
        unlink(temporaryPath.c_str());
        return false;
    }
    if (rename(temporaryPath.c_str(), finalPath.c_str()) != 0) {
        *error = "cannot replace " + finalPath + ": " + strerror(errno);
        unlink(temporaryPath.c_str());
        return false;
    }
    return true;
}

// Expects a header, then dataCount items, each a WireDataHeader followed by its bytes, and nothing
// after them. On false the event is unchanged, so a caller may keep its earlier contents.
bool ParseWireEvent(const BYTE* bytes, size_t size, TraceEventRecord* event) {
    ByteReader reader(bytes, size);
    WireEventHeader header;
    // headerSize may be larger than the struct known here; the items are then found after the
    // extra bytes, which are ignored. A smaller one, or one beyond the message, is refused, which
    // also keeps the subtraction below from wrapping.
    if (!reader.Copy(&header, sizeof header) || header.magic != kWireMagic || header.headerSize < sizeof header ||
        header.headerSize > size || header.dataCount > kMaxDataDescriptors) {
        return false;
    }
    // Checked whole before the event is touched, then filled in place: a reader that passes the same event
    // each time reuses its buffers instead of allocating four for every event.
    reader = ByteReader(bytes + header.headerSize, size - header.headerSize);
    for (unsigned i = 0; i < header.dataCount; ++i) {
        WireDataHeader data;
        if (!reader.Copy(&data, sizeof data) || !reader.Skip(data.size)) return false;
    }
    // Leftover bytes mean that dataCount and the sizes do not account for the message, so it is
    // refused.
    if (!reader.AtEnd()) return false;
    event->timestampNs = header.timestampNs;
    event->processId = header.processId;
    event->threadId = header.threadId;
    event->provider = header.provider;
    event->descriptor = header.descriptor;
    // The message carries no such count, and the record may be reused, so an earlier event's value
    // has to be cleared.
    event->lostBefore = 0;
    event->data.resize(header.dataCount);
    // The same reads as the check's, which all succeeded.
    reader = ByteReader(bytes + header.headerSize, size - header.headerSize);
    for (TraceEventData& item : event->data) {
        WireDataHeader data{};
        const BYTE* itemBytes = nullptr;
        reader.Copy(&data, sizeof data);
        reader.View(data.size, &itemBytes);
        item.type = data.type;
        item.bytes.assign(itemBytes, itemBytes + data.size);
    }
    return true;
}

// The power of two is what lets the ring copies use a mask in place of a remainder: 65536 & 65535
// is 0, while 65537 & 65536 is not. Zero passes the bit test too, so only the lower bound can keep
// it out.
bool ValidRingCapacity(uint64_t capacity) {
    return capacity >= kMinTraceBufferBytes && capacity <= kMaxTraceBufferBytes && (capacity & (capacity - 1)) == 0;
}

// position is a running count, not an offset, and is reduced here. With capacity 4096, position
// 8190 and 10 bytes, the offset is 4094: 2 bytes go at the end and 8 at the start. The caller must
// keep bytes within capacity and must not overwrite data still to be read.
void CopyToRing(BYTE* ring, size_t capacity, uint64_t position, const void* from, size_t bytes) {
    size_t offset = static_cast<size_t>(position & (capacity - 1));
    size_t first = bytes < capacity - offset ? bytes : capacity - offset;
    memcpy(ring + offset, from, first);
    if (first != bytes) memcpy(ring, static_cast<const BYTE*>(from) + first, bytes - first);
}

// Mirrors CopyToRing, so the same position and length give back the same bytes, joined again when
// they wrapped.
void CopyFromRing(const BYTE* ring, size_t capacity, uint64_t position, void* to, size_t bytes) {
    size_t offset = static_cast<size_t>(position & (capacity - 1));
    size_t first = bytes < capacity - offset ? bytes : capacity - offset;
    memcpy(to, ring + offset, first);
    if (first != bytes) memcpy(static_cast<BYTE*>(to) + first, ring, bytes - first);
}

// Passes the descriptor itself as SCM_RIGHTS ancillary data next to a small header. The receiver
// gets its own descriptor for the same memory, and the caller still owns memoryFd.
bool SendCounterMemory(int socket, int memoryFd, uint32_t bytes) {
    WireCounterHeader header{kCounterMagic, bytes};
    iovec part{&header, sizeof header};
    // CMSG_SPACE includes padding, and the alignment is needed because the buffer is accessed
    // through a cmsghdr pointer.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // msg_control and msg_controllen must be set first, since CMSG_FIRSTHDR works from them and
    // gives null when the length is too small.
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(rights), &memoryFd, sizeof memoryFd);
    // MSG_DONTWAIT makes a full queue a failure instead of a wait, and MSG_NOSIGNAL turns a closed
    // peer into an error instead of a SIGPIPE that could end the process.
    ssize_t sent = pal::RetryOnInterrupt([&] { return sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL); });
    return sent == static_cast<ssize_t>(sizeof header);
}

bool SocketAddress(const std::string& path, sockaddr_un* address, socklen_t* length) {
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    // The path must leave room for its terminator: with Linux's 108-byte sun_path, 107 characters
    // fit and 108 do not. Cutting it short would name another socket. On failure *length is not
    // set.
    if (path.size() >= sizeof address->sun_path) return false;
    memcpy(address->sun_path, path.c_str(), path.size() + 1);
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}


// Accepts 36 characters, or 38 with braces, in either letter case. *guid is written only on
// success.
bool ParseGuidText(const std::string& text, GUID* guid) {
    std::string body = text;
    if (body.size() == 38 && body.front() == '{' && body.back() == '}') body = body.substr(1, 36);
    if (body.size() != 36) return false;
    BYTE bytes[16];
    size_t count = 0;
    for (size_t i = 0; i < body.size();) {
        // These are the hyphen places of the 8-4-4-4-12 form. Every group has an even number of
        // digits, so a pair never straddles a hyphen and i + 1 stays inside the text.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (body[i] != '-') return false;
            ++i;
            continue;
        }
        int high = HexDigit(body[i]);
        int low = HexDigit(body[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes[count++] = static_cast<BYTE>(high << 4 | low);
        i += 2;
    }
    GUID parsed;
    // The first three fields are built from their most significant byte down, so the text
    // "00112233" gives 0x00112233 on any host. Copying the bytes straight in would reverse them on
    // a little-endian machine.
    parsed.Data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                   static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    parsed.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    parsed.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    memcpy(parsed.Data4, bytes + 8, sizeof parsed.Data4);
    *guid = parsed;
    return true;
}

// Writes lower case without braces, a form ParseGuidText reads back to the same value. The buffer
// holds exactly 36 characters and the terminator.
std::string GuidText(const GUID& guid) {
    char text[37];
    snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", guid.Data1, guid.Data2,
             guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
             guid.Data4[6], guid.Data4[7]);
    return text;
}

}  // namespace pal::etw
