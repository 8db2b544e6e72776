// The service's log lines, written whole so that lines of parallel calls never interleave.
#include "ServiceLog.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <string>

namespace {

// syslog priorities, as the journal reads them from a "<N>" prefix.
constexpr int kPriorityError = 3;
constexpr int kPriorityWarning = 4;
constexpr int kPriorityInformation = 6;

// The journal names the stream it connected to standard error in JOURNAL_STREAM ("DEVICE:INODE").
bool StandardErrorIsTheJournal() {
#ifdef _WIN32
    return false;
#else
    const char* stream = getenv("JOURNAL_STREAM");
    struct stat status;
    unsigned long long device = 0, inode = 0;
    return stream != nullptr && sscanf(stream, "%llu:%llu", &device, &inode) == 2 && fstat(2, &status) == 0 &&
           static_cast<unsigned long long>(status.st_dev) == device &&
           static_cast<unsigned long long>(status.st_ino) == inode;
#endif
}

std::string LinePrefix(int priority) {
    static const bool journal = StandardErrorIsTheJournal();
    if (journal) return "<" + std::to_string(priority) + ">agent-service: ";
    auto now = std::chrono::system_clock::now().time_since_epoch();
    time_t seconds = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    long micros = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(now).count() % 1000000);
    tm parts;
#ifdef _WIN32
    gmtime_s(&parts, &seconds);
#else
    gmtime_r(&seconds, &parts);
#endif
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ agent-service: ", parts.tm_year + 1900,
             parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, micros);
    return text;
}

void WriteLine(int priority, const char* format, va_list arguments) {
    va_list again;
    va_copy(again, arguments);
    int length = vsnprintf(nullptr, 0, format, arguments);
    std::string text = LinePrefix(priority);
    if (length > 0) {
        size_t prefix = text.size();
        text.resize(prefix + static_cast<size_t>(length) + 1);
        vsnprintf(&text[prefix], static_cast<size_t>(length) + 1, format, again);
        text.resize(prefix + static_cast<size_t>(length));
    }
    va_end(again);
    text += '\n';
    fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

void LogEvent(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    WriteLine(kPriorityInformation, format, arguments);
    va_end(arguments);
}

void LogWarning(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    WriteLine(kPriorityWarning, format, arguments);
    va_end(arguments);
}

void LogError(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    WriteLine(kPriorityError, format, arguments);
    va_end(arguments);
}
