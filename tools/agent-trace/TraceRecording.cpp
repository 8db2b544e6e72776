// Recordings of a trace session. Little-endian, after the header line "agent-trace recording 3\n" (version 2
// files, whose events have no uid, and version 1 files, which have no names either, read the same):
//   event: 'E', time ns (8), pid (4), tid (4), uid (4), provider GUID (16), id (2), version, channel, level,
//          opcode (1 each), task (2), keyword (8), data descriptor count (4), then per descriptor: type (1),
//          size (4), bytes
//   gap:   'L', lost events (8)
//   name:  'N', pid (4), tid (4; 0 for the process), length (2), UTF-8 bytes
//   end:   'Z', written last by a writer that was not killed
// Items follow each other with no index, so a file cut after any item reads as far as that item.
#include "TraceRecording.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "WholeWrite.h"

namespace {

constexpr char kHeader[] = "agent-trace recording 3\n";
constexpr size_t kVersionAt = sizeof kHeader - 3;
constexpr uint32_t kMaxDescriptors = 128;
constexpr uint32_t kMaxDescriptorBytes = 1 << 20;

void PutInteger(std::vector<unsigned char>* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out->push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// Reads the parts of one item; Ended() tells an item cut short by the end of the file from a failed read.
class Input {
public:
    explicit Input(FILE* file) : file_(file) {}
    bool Bytes(void* data, size_t size) { return fread(data, 1, size, file_) == size; }
    bool Ended() const { return feof(file_) != 0 && ferror(file_) == 0; }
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
    if (fd_ >= 0) close(fd_);
}

bool RecordingWriter::Open(const std::string& path, std::string* error) {
    path_ = path;
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    size_ = sizeof kHeader - 1;
    if (fd_ < 0 || !WriteWholeAt(fd_, kHeader, size_, 0)) {
        *error = "cannot write the recording " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

void RecordingWriter::Write(const RecordedItem& item) {
    std::vector<unsigned char>& out = pending_;
    if (item.kind == RecordedItem::Kind::Lost) {
        out.push_back('L');
        PutInteger(&out, item.lost, 8);
        return;
    }
    if (item.kind == RecordedItem::Kind::Name) {
        size_t length = item.name.size() < 0xFFFF ? item.name.size() : 0xFFFF;
        out.push_back('N');
        PutInteger(&out, item.event.processId, 4);
        PutInteger(&out, item.event.threadId, 4);
        PutInteger(&out, length, 2);
        out.insert(out.end(), item.name.begin(), item.name.begin() + static_cast<ptrdiff_t>(length));
        return;
    }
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

bool RecordingWriter::Flush(std::string* error) {
    if (pending_.empty()) return true;
    bool ok = WriteWholeAt(fd_, pending_.data(), pending_.size(), size_);
    size_ += pending_.size();
    pending_.clear();
    if (!ok) *error = "cannot write the recording " + path_ + ": " + strerror(errno);
    return ok;
}

bool RecordingWriter::Close(std::string* error) {
    pending_.push_back('Z');
    bool ok = Flush(error);
    if (close(fd_) != 0 && ok) {
        ok = false;
        *error = "cannot write the recording " + path_ + ": " + strerror(errno);
    }
    fd_ = -1;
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
    bool known = fread(header, 1, sizeof header, file_) == sizeof header &&
                 memcmp(header, kHeader, kVersionAt) == 0 && header[kVersionAt] >= '1' &&
                 header[kVersionAt] <= '3' && header[kVersionAt + 1] == '\n';
    if (!known) {
        *error = path + " is not a recording of agent-trace";
        return false;
    }
    version_ = header[kVersionAt];
    return true;
}

bool RecordingReader::Next(RecordedItem* item, std::string* error) {
    if (ended_) return false;
    int kind = fgetc(file_);
    if (kind == EOF) {
        if (ferror(file_)) *error = "cannot read the recording " + path_ + ": " + strerror(errno);
        // Version 1 had no end item.
        cut_ = version_ != '1';
        return false;
    }
    if (kind == 'Z') {
        ended_ = true;
        return false;
    }
    if (kind != 'L' && kind != 'E' && kind != 'N') {
        *error = path_ + " is damaged";
        return false;
    }
    Input in(file_);
    *item = RecordedItem();
    bool ok = false;
    if (kind == 'L') {
        item->kind = RecordedItem::Kind::Lost;
        ok = in.Field(&item->lost);
    } else if (kind == 'N') {
        item->kind = RecordedItem::Kind::Name;
        uint16_t length = 0;
        ok = in.Field(&item->event.processId) && in.Field(&item->event.threadId) && in.Field(&length);
        if (ok) {
            item->name.resize(length);
            ok = in.Bytes(&item->name[0], length);
        }
    } else {
        pal::TraceEventRecord& event = item->event;
        EVENT_DESCRIPTOR& descriptor = event.descriptor;
        uint32_t count = 0;
        ok = in.Field(&event.timestampNs) && in.Field(&event.processId) && in.Field(&event.threadId) &&
             (version_ < '3' || in.Field(&event.userId)) && in.Bytes(&event.provider, sizeof(GUID)) && in.Field(&descriptor.Id) && in.Field(&descriptor.Version) &&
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
    if (!ok && in.Ended()) {
        cut_ = true;
        return false;
    }
    if (!ok) *error = path_ + " is damaged";
    return ok;
}
