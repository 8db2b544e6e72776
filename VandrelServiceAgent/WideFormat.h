// Bounded printf-style formatting of UTF-16 text, in the legacy wide mode where "%s" takes UTF-16 text.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#include "Win32Api.h"

// Formats into `buffer` of `capacity` code units: at most capacity - 1 units of output and a terminator.
// S_OK when the whole output fit; STRSAFE_E_INSUFFICIENT_BUFFER when it did not, or when the format is
// malformed. In every case, when capacity > 0, the last unit of the buffer holds a terminator. The output is
// written from the first unit on without gaps and ends in a terminator; units after it are left as they were,
// so the buffer need not be cleared first.
HRESULT FormatWide(WCHAR* buffer, size_t capacity, const WCHAR* format, va_list arguments);

// The code units of `text` before its terminator.
size_t WideLength(const WCHAR* text);
