// The service's log lines, written whole so that lines of parallel calls never interleave.
#include "ServiceLog.h"

#include <stdarg.h>
#include <stdio.h>

#include <string>

void LogEvent(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    int length = vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::string text = "agent-service: ";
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
