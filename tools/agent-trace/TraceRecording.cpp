// Recordings of a trace session. Little-endian, after the header line "agent-trace recording 2\n":
//   event: 'E', time ns (8), pid (4), tid (4), uid (4), provider GUID (16), id (2), version, channel, level,
//          opcode (1 each), task (2), keyword (8), data descriptor count (4), then per descriptor: type (1),
//          size (4), bytes
//   gap:   'L', lost events (8)
// Recordings of version 1 are read too: their events lack the uid.
#include "TraceRecording.h"

#include <errno.h>
#include <string.h>

#include <vector>

namespace {

constexpr char kHeader[] = "agent-trace recording 2\n";
constexpr char kHeaderWithoutUser[] = "agent-trace recording 1\n";
static_assert(sizeof kHeader == sizeof kHeaderWithoutUser, "the versions' headers differ in length");
constexpr uint32_t kMaxDescriptors = 128;
constexpr uint32_t kMaxDescriptorBytes = 1 << 20;

void PutInteger(std::vector<unsigned char>* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out->push_back(static_cast<unsigned char>(value >> (8 * i)));
}

class Input {
public:
    explicit Input(FILE* file) : file_(file) {}
    bool Bytes(void* data, size_t size) { return fread(data, 1, size, file_) == size; }
    bool Integer(uint64_t* value, int bytes) {
        unsigned char data[8];
        if (!Bytes(data, static_cast<size_t>(bytes))) return false;
        *value = 0;
        for (int i = bytes - 1; i >= 0; --i) *value = (*value << 8) | data[i];
        return true;
    }
    template <typename T>
    bool Field(T* field) {
        uint64_t value;
        if (!Integer(&value, sizeof(T))) return false;
        *field = static_cast<T>(value);
        return true;
    }

private:
    FILE* file_;
};

}  // namespace

RecordingWriter::~RecordingWriter() {
    if (file_ != nullptr) fclose(file_);
}

bool RecordingWriter::Open(const std::string& path, std::string* error) {
    path_ = path;
    file_ = fopen(path.c_str(), "wbe");
    if (file_ == nullptr || fputs(kHeader, file_) == EOF) {
        *error = "cannot write the recording " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool RecordingWriter::Write(const RecordedItem& item, std::string* error) {
    std::vector<unsigned char> out;
    if (item.kind == RecordedItem::Kind::Lost) {
        out.push_back('L');
        PutInteger(&out, item.lost, 8);
    } else {
        const pal::TraceEventRecord& event = item.event;
        const EVENT_DESCRIPTOR& descriptor = event.descriptor;
        out.push_back('E');
        PutInteger(&out, event.timestampNs, 8);
        PutInteger(&out, event.processId, 4);
        PutInteger(&out, event.threadId, 4);
        PutInteger(&out, event.userId, 4);
        const auto* guid = reinterpret_cast<const unsigned char*>(&event.provider);
        out.insert(out.end(), guid, guid + sizeof(GUID));
        PutInteger(&out, descriptor.Id, 2);
        for (UCHAR byte : {descriptor.Version, descriptor.Channel, descriptor.Level, descriptor.Opcode}) {
            out.push_back(byte);
        }
        PutInteger(&out, descriptor.Task, 2);
        PutInteger(&out, descriptor.Keyword, 8);
        PutInteger(&out, event.data.size(), 4);
        for (const pal::TraceEventData& data : event.data) {
            out.push_back(data.type);
            PutInteger(&out, data.bytes.size(), 4);
            out.insert(out.end(), data.bytes.begin(), data.bytes.end());
        }
    }
    if (fwrite(out.data(), 1, out.size(), file_) != out.size()) {
        *error = "cannot write the recording " + path_ + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool RecordingWriter::Close(std::string* error) {
    bool ok = fflush(file_) == 0 && ferror(file_) == 0;
    int failure = errno;
    ok = fclose(file_) == 0 && ok;
    file_ = nullptr;
    if (!ok) *error = "cannot write the recording " + path_ + ": " + strerror(failure != 0 ? failure : errno);
    return ok;
}

RecordingReader::~RecordingReader() {
    if (file_ != nullptr && file_ != stdin) fclose(file_);
}

bool RecordingReader::Open(const std::string& path, std::string* error) {
    path_ = path;
    file_ = path == "-" ? stdin : fopen(path.c_str(), "rbe");
    if (file_ == nullptr) {
        *error = "cannot read the recording " + path + ": " + strerror(errno);
        return false;
    }
    char header[sizeof kHeader - 1];
    bool read = fread(header, 1, sizeof header, file_) == sizeof header;
    withUser_ = read && memcmp(header, kHeader, sizeof header) == 0;
    if (!withUser_ && !(read && memcmp(header, kHeaderWithoutUser, sizeof header) == 0)) {
        *error = path + " is not a recording of agent-trace";
        return false;
    }
    return true;
}

bool RecordingReader::Next(RecordedItem* item, std::string* error) {
    int kind = fgetc(file_);
    if (kind == EOF) {
        if (ferror(file_)) *error = "cannot read the recording " + path_ + ": " + strerror(errno);
        return false;
    }
    Input in(file_);
    *item = RecordedItem();
    bool ok = false;
    if (kind == 'L') {
        item->kind = RecordedItem::Kind::Lost;
        ok = in.Field(&item->lost);
    } else if (kind == 'E') {
        pal::TraceEventRecord& event = item->event;
        EVENT_DESCRIPTOR& descriptor = event.descriptor;
        uint32_t count = 0;
        ok = in.Field(&event.timestampNs) && in.Field(&event.processId) && in.Field(&event.threadId) &&
             (!withUser_ || in.Field(&event.userId)) && in.Bytes(&event.provider, sizeof(GUID)) && in.Field(&descriptor.Id) && in.Field(&descriptor.Version) &&
             in.Field(&descriptor.Channel) && in.Field(&descriptor.Level) && in.Field(&descriptor.Opcode) &&
             in.Field(&descriptor.Task) && in.Field(&descriptor.Keyword) && in.Field(&count) &&
             count <= kMaxDescriptors;
        for (uint32_t i = 0; ok && i < count; ++i) {
            pal::TraceEventData data;
            uint32_t size = 0;
            ok = in.Field(&data.type) && in.Field(&size) && size <= kMaxDescriptorBytes;
            if (ok) {
                data.bytes.resize(size);
                ok = in.Bytes(data.bytes.data(), size);
            }
            event.data.push_back(std::move(data));
        }
    }
    if (!ok) *error = path_ + " is damaged or cut short";
    return ok;
}
