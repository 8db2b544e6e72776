// A trace in the Trace Event Format: {"traceEvents":[...]} with instant events ("ph":"i") and the process and
// thread names as metadata events ("ph":"M"), times in microseconds.
#include "ChromeTrace.h"

#include <errno.h>
#include <string.h>

#include "Escaping.h"

namespace {

std::string Microseconds(uint64_t timestampNs) {
    char text[32];
    snprintf(text, sizeof text, "%llu.%03llu", static_cast<unsigned long long>(timestampNs / 1000),
             static_cast<unsigned long long>(timestampNs % 1000));
    return text;
}

}  // namespace

ChromeTraceWriter::~ChromeTraceWriter() {
    if (file_ != nullptr) fclose(file_);
}

bool ChromeTraceWriter::Open(const std::string& path, std::string* error) {
    path_ = path;
    file_ = fopen(path.c_str(), "we");
    if (file_ == nullptr) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    return Put("{\"displayTimeUnit\":\"ms\",\"traceEvents\":[", error);
}

bool ChromeTraceWriter::Put(const std::string& text, std::string* error) {
    if (fputs(text.c_str(), file_) == EOF) {
        *error = "cannot write " + path_ + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool ChromeTraceWriter::Event(const std::string& name, const std::string& category, uint64_t timestampNs,
                              uint32_t processId, uint32_t threadId, const std::string& arguments,
                              std::string* error) {
    std::string pid = std::to_string(processId);
    std::string tid = std::to_string(threadId);
    std::string text;
    auto add = [&](const std::string& object) {
        text += (first_ ? "\n" : ",\n") + object;
        first_ = false;
    };
    if (namedProcesses_.insert(processId).second) {
        add("{\"ph\":\"M\",\"name\":\"process_name\",\"pid\":" + pid + ",\"tid\":0,\"args\":{\"name\":" +
            JsonQuoted("process " + pid) + "}}");
    }
    if (namedThreads_.insert({processId, threadId}).second) {
        add("{\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":" + pid + ",\"tid\":" + tid + ",\"args\":{\"name\":" +
            JsonQuoted("thread " + tid) + "}}");
    }
    add("{\"ph\":\"i\",\"s\":\"t\",\"name\":" + JsonQuoted(name) + ",\"cat\":" + JsonQuoted(category) +
        ",\"ts\":" + Microseconds(timestampNs) + ",\"pid\":" + pid + ",\"tid\":" + tid + ",\"args\":" + arguments +
        "}");
    return Put(text, error);
}

bool ChromeTraceWriter::Lost(uint64_t lost, uint64_t timestampNs, std::string* error) {
    std::string text = (first_ ? "\n" : ",\n") + std::string("{\"ph\":\"i\",\"s\":\"g\",\"name\":") +
                       JsonQuoted("lost events: " + std::to_string(lost)) + ",\"ts\":" + Microseconds(timestampNs) +
                       ",\"pid\":0,\"tid\":0,\"args\":{\"lost\":" + std::to_string(lost) + "}}";
    first_ = false;
    return Put(text, error);
}

bool ChromeTraceWriter::Close(std::string* error) {
    bool ok = Put("\n]}\n", error) && fflush(file_) == 0 && ferror(file_) == 0;
    int failure = errno;
    ok = fclose(file_) == 0 && ok;
    file_ = nullptr;
    if (!ok && error->empty()) *error = "cannot write " + path_ + ": " + strerror(failure != 0 ? failure : errno);
    return ok;
}
