// A trace in the Trace Event Format, its JSON array form: instant events ("ph":"i") and the process and thread
// names as metadata events ("ph":"M"), times in microseconds. Each batch goes where the closing "]" was and ends
// with a new one, in one write.
#include "ChromeTrace.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "Escaping.h"
#include "WholeWrite.h"

namespace {

constexpr char kArrayEnd[] = "\n]\n";

std::string Microseconds(uint64_t timestampNs) {
    char text[32];
    snprintf(text, sizeof text, "%llu.%03llu", static_cast<unsigned long long>(timestampNs / 1000),
             static_cast<unsigned long long>(timestampNs % 1000));
    return text;
}

}  // namespace

ChromeTraceWriter::~ChromeTraceWriter() {
    if (fd_ >= 0) close(fd_);
}

bool ChromeTraceWriter::Open(const std::string& path, std::string* error) {
    path_ = path;
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    eventsEnd_ = 1;
    if (fd_ < 0 || !WriteWholeAt(fd_, "[\n]\n", 3, 0)) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

void ChromeTraceWriter::Add(const std::string& object) {
    pending_ += (empty_ ? "\n" : ",\n") + object;
    empty_ = false;
}

void ChromeTraceWriter::Event(const std::string& name, const std::string& categories, uint64_t timestampNs,
                              uint32_t processId, uint32_t threadId, const std::string& arguments,
                              const TrackNames& tracks) {
    std::string pid = std::to_string(processId);
    std::string tid = std::to_string(threadId);
    if (namedProcesses_.insert(processId).second) {
        Add("{\"ph\":\"M\",\"name\":\"process_name\",\"pid\":" + pid + ",\"tid\":0,\"args\":{\"name\":" +
            JsonQuoted(tracks.process.empty() ? "process " + pid : tracks.process + " " + pid) + "}}");
    }
    if (namedThreads_.insert({processId, threadId}).second) {
        Add("{\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":" + pid + ",\"tid\":" + tid + ",\"args\":{\"name\":" +
            JsonQuoted(tracks.thread.empty() ? "thread " + tid : tracks.thread + " " + tid) + "}}");
    }
    Add("{\"ph\":\"i\",\"s\":\"t\",\"name\":" + JsonQuoted(name) + ",\"cat\":" + JsonQuoted(categories) +
        ",\"ts\":" + Microseconds(timestampNs) + ",\"pid\":" + pid + ",\"tid\":" + tid + ",\"args\":" + arguments +
        "}");
}

void ChromeTraceWriter::Lost(uint64_t lost, uint64_t timestampNs) {
    Add("{\"ph\":\"i\",\"s\":\"g\",\"name\":" + JsonQuoted("lost events: " + std::to_string(lost)) +
        ",\"cat\":\"lost\",\"ts\":" + Microseconds(timestampNs) + ",\"pid\":0,\"tid\":0,\"args\":{\"lost\":" +
        std::to_string(lost) + "}}");
}

bool ChromeTraceWriter::Flush(std::string* error) {
    if (pending_.empty()) return true;
    pending_ += kArrayEnd;
    bool ok = WriteWholeAt(fd_, pending_.data(), pending_.size(), eventsEnd_);
    pending_.resize(pending_.size() - (sizeof kArrayEnd - 1));
    eventsEnd_ += pending_.size();
    pending_.clear();
    if (!ok) *error = "cannot write " + path_ + ": " + strerror(errno);
    return ok;
}

bool ChromeTraceWriter::Close(std::string* error) {
    bool ok = Flush(error);
    if (close(fd_) != 0 && ok) {
        ok = false;
        *error = "cannot write " + path_ + ": " + strerror(errno);
    }
    fd_ = -1;
    return ok;
}
