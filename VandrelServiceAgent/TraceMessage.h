// The module's one trace entry, and the rule by which each source file names itself in its lines.
#pragma once

#include "Win32Api.h"

// Formats `format` with its arguments, puts "[source] " in front and " :line" behind, and hands the line with
// its level to the trace provider. The result is for tests; callers in the module never act on it.
HRESULT TraceMessage(int level, LPCWSTR source, int line, LPCWSTR format, ...);

// The part of a source path after its last '/' or '\'; the whole path when it has neither.
constexpr LPCWSTR SourceBaseName(LPCWSTR path) {
    size_t length = 0;
    while (path[length] != 0) ++length;
    for (size_t i = length; i > 0; --i) {
        if (path[i - 1] == u'/' || path[i - 1] == u'\\') return path + i;
    }
    return path;
}

// The calling file's base name, computed at compile time so that it adds no static initialiser.
#define TRACE_SOURCE_NAME SourceBaseName(AGENT_TEXT("") __FILE__)
