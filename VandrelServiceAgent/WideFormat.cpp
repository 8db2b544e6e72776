// Bounded printf-style formatting of UTF-16 text: flags, width, precision and the integer, character and
// string conversions, with "%s" taking UTF-16 text as the platform runtime's legacy wide mode does.
#include "WideFormat.h"

#include <stdint.h>
#include <string.h>

#if defined(__has_feature)
#define AGENT_WIDE_HAS_FEATURE(feature) __has_feature(feature)
#else
#define AGENT_WIDE_HAS_FEATURE(feature) 0
#endif
// Sanitizers see the block scan below read past the terminator, which the text does not own: they get the plain
// loop.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && \
    !AGENT_WIDE_HAS_FEATURE(address_sanitizer) && !AGENT_WIDE_HAS_FEATURE(thread_sanitizer) && \
    !AGENT_WIDE_HAS_FEATURE(memory_sanitizer)
#define AGENT_WIDE_BLOCK_SCAN 1
#include <emmintrin.h>
#endif

namespace {

class BoundedWriter {
public:
    BoundedWriter(WCHAR* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}

    void Put(WCHAR unit) {
        if (length_ + 1 < capacity_) buffer_[length_] = unit;
        ++length_;
    }

    void Repeat(WCHAR unit, size_t count) {
        for (size_t i = 0; i < count; ++i) Put(unit);
    }

    // As Put for each unit, in one copy.
    void Append(const WCHAR* units, size_t count) {
        size_t room = length_ + 1 < capacity_ ? capacity_ - 1 - length_ : 0;
        size_t copied = count < room ? count : room;
        if (copied > 0) memcpy(buffer_ + length_, units, copied * sizeof(WCHAR));
        length_ += count;
    }

    // True when everything written so far fits in front of the terminator.
    bool Fits() const { return length_ + 1 <= capacity_; }

    void Terminate() {
        if (capacity_ == 0) return;
        buffer_[length_ < capacity_ ? length_ : capacity_ - 1] = 0;
        buffer_[capacity_ - 1] = 0;
    }

private:
    WCHAR* buffer_;
    size_t capacity_;
    size_t length_ = 0;
};

struct Conversion {
    bool leftAlign = false;
    bool plusSign = false;
    bool spaceSign = false;
    bool alternate = false;
    bool zeroPad = false;
    int width = 0;
    int precision = -1;
    int integerBits = 32;
};

bool IsDigit(WCHAR unit) { return unit >= u'0' && unit <= u'9'; }

// Reads a decimal count; false when it overflows an int.
bool ReadCount(const WCHAR*& cursor, int* count) {
    int64_t value = 0;
    while (IsDigit(*cursor)) {
        value = value * 10 + (*cursor - u'0');
        if (value > INT32_MAX) return false;
        ++cursor;
    }
    *count = static_cast<int>(value);
    return true;
}

void WritePadded(BoundedWriter& out, const Conversion& conversion, const WCHAR* prefix, size_t prefixLength,
                 const WCHAR* digits, size_t digitCount, size_t zeroCount) {
    size_t body = prefixLength + zeroCount + digitCount;
    size_t padding = conversion.width > 0 && static_cast<size_t>(conversion.width) > body
                         ? static_cast<size_t>(conversion.width) - body
                         : 0;
    bool padWithZeros = conversion.zeroPad && !conversion.leftAlign && conversion.precision < 0;
    if (!conversion.leftAlign && !padWithZeros) out.Repeat(u' ', padding);
    for (size_t i = 0; i < prefixLength; ++i) out.Put(prefix[i]);
    if (padWithZeros) out.Repeat(u'0', padding);
    out.Repeat(u'0', zeroCount);
    out.Append(digits, digitCount);
    if (conversion.leftAlign) out.Repeat(u' ', padding);
}

void WriteInteger(BoundedWriter& out, const Conversion& conversion, uint64_t magnitude, bool negative, unsigned base,
                  bool upperCase, bool isSigned) {
    WCHAR digits[24];
    size_t digitCount = 0;
    const char* alphabet = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    // A precision of 0 with the value 0 writes no digits at all.
    if (magnitude != 0 || conversion.precision != 0) {
        do {
            digits[sizeof digits / sizeof digits[0] - 1 - digitCount++] = static_cast<WCHAR>(alphabet[magnitude % base]);
            magnitude /= base;
        } while (magnitude != 0);
    }
    const WCHAR* first = digits + (sizeof digits / sizeof digits[0] - digitCount);

    WCHAR prefix[2];
    size_t prefixLength = 0;
    if (isSigned) {
        if (negative) prefix[prefixLength++] = u'-';
        else if (conversion.plusSign) prefix[prefixLength++] = u'+';
        else if (conversion.spaceSign) prefix[prefixLength++] = u' ';
    } else if (conversion.alternate && digitCount > 0 && !(digitCount == 1 && first[0] == u'0')) {
        if (base == 16) {
            prefix[prefixLength++] = u'0';
            prefix[prefixLength++] = upperCase ? u'X' : u'x';
        } else if (base == 8) {
            prefix[prefixLength++] = u'0';
        }
    }
    size_t zeroCount = conversion.precision > 0 && static_cast<size_t>(conversion.precision) > digitCount
                           ? static_cast<size_t>(conversion.precision) - digitCount
                           : 0;
    WritePadded(out, conversion, prefix, prefixLength, first, digitCount, zeroCount);
}

void WriteString(BoundedWriter& out, const Conversion& conversion, const WCHAR* text) {
    static const WCHAR kNull[] = {u'(', u'n', u'u', u'l', u'l', u')', 0};
    if (text == nullptr) text = kNull;
    size_t length = 0;
    if (conversion.precision < 0) {
        length = WideLength(text);
    } else {
        while (text[length] != 0 && length < static_cast<size_t>(conversion.precision)) ++length;
    }
    Conversion noZeros = conversion;
    noZeros.zeroPad = false;
    noZeros.precision = -1;
    WritePadded(out, noZeros, nullptr, 0, text, length, 0);
}

}  // namespace

HRESULT FormatWide(WCHAR* buffer, size_t capacity, const WCHAR* format, va_list arguments) {
    BoundedWriter out(buffer, capacity);
    bool malformed = format == nullptr;
    for (const WCHAR* cursor = format; !malformed && *cursor != 0;) {
        if (*cursor != u'%') {
            out.Put(*cursor++);
            continue;
        }
        ++cursor;
        if (*cursor == u'%') {
            out.Put(*cursor++);
            continue;
        }
        Conversion conversion;
        for (;; ++cursor) {
            if (*cursor == u'-') conversion.leftAlign = true;
            else if (*cursor == u'+') conversion.plusSign = true;
            else if (*cursor == u' ') conversion.spaceSign = true;
            else if (*cursor == u'#') conversion.alternate = true;
            else if (*cursor == u'0') conversion.zeroPad = true;
            else break;
        }
        if (*cursor == u'*') {
            int width = va_arg(arguments, int);
            if (width < 0) {
                conversion.leftAlign = true;
                width = width == INT32_MIN ? INT32_MAX : -width;
            }
            conversion.width = width;
            ++cursor;
        } else if (!ReadCount(cursor, &conversion.width)) {
            malformed = true;
            break;
        }
        if (*cursor == u'.') {
            ++cursor;
            if (*cursor == u'*') {
                int precision = va_arg(arguments, int);
                conversion.precision = precision < 0 ? -1 : precision;
                ++cursor;
            } else if (!ReadCount(cursor, &conversion.precision)) {
                malformed = true;
                break;
            }
        }
        // Windows sizes: long is 32 bits; ll, I64, z and I name 64-bit integers on x64.
        if (*cursor == u'h') {
            conversion.integerBits = (cursor[1] == u'h') ? 8 : 16;
            cursor += (cursor[1] == u'h') ? 2 : 1;
        } else if (*cursor == u'l') {
            conversion.integerBits = (cursor[1] == u'l') ? 64 : 32;
            cursor += (cursor[1] == u'l') ? 2 : 1;
        } else if (*cursor == u'I' && cursor[1] == u'6' && cursor[2] == u'4') {
            conversion.integerBits = 64;
            cursor += 3;
        } else if (*cursor == u'I' && cursor[1] == u'3' && cursor[2] == u'2') {
            conversion.integerBits = 32;
            cursor += 3;
        } else if (*cursor == u'I' || *cursor == u'z') {
            conversion.integerBits = 64;
            ++cursor;
        }
        WCHAR kind = *cursor++;
        switch (kind) {
        case u'd':
        case u'i': {
            int64_t value = conversion.integerBits == 64 ? va_arg(arguments, long long) : va_arg(arguments, int);
            if (conversion.integerBits == 16) value = static_cast<int16_t>(value);
            if (conversion.integerBits == 8) value = static_cast<int8_t>(value);
            uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
            WriteInteger(out, conversion, magnitude, value < 0, 10, false, true);
            break;
        }
        case u'u':
        case u'x':
        case u'X':
        case u'o': {
            uint64_t value = conversion.integerBits == 64 ? va_arg(arguments, unsigned long long)
                                                          : va_arg(arguments, unsigned int);
            if (conversion.integerBits == 16) value = static_cast<uint16_t>(value);
            if (conversion.integerBits == 8) value = static_cast<uint8_t>(value);
            unsigned base = kind == u'o' ? 8 : kind == u'u' ? 10 : 16;
            WriteInteger(out, conversion, value, false, base, kind == u'X', false);
            break;
        }
        case u'c': {
            WCHAR unit[1] = {static_cast<WCHAR>(va_arg(arguments, int))};
            Conversion noZeros = conversion;
            noZeros.zeroPad = false;
            WritePadded(out, noZeros, nullptr, 0, unit, 1, 0);
            break;
        }
        case u's':
            WriteString(out, conversion, va_arg(arguments, const WCHAR*));
            break;
        default:
            malformed = true;
            break;
        }
    }
    out.Terminate();
    return !malformed && out.Fits() ? S_OK : STRSAFE_E_INSUFFICIENT_BUFFER;
}

size_t WideLength(const WCHAR* text) {
#ifdef AGENT_WIDE_BLOCK_SCAN
    // Sixteen bytes at a time, from the aligned block that holds the first unit: an aligned block never reaches
    // into another page, so reading all of the one that holds the terminator cannot fault. A unit is two-byte
    // aligned, so its two bytes lie in one lane of the comparison.
    const uintptr_t start = reinterpret_cast<uintptr_t>(text);
    const auto* block = reinterpret_cast<const __m128i*>(start & ~uintptr_t{15});
    const __m128i zero = _mm_setzero_si128();
    unsigned zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_load_si128(block), zero)));
    zeros &= ~0u << (start & 15);
    while (zeros == 0) {
        ++block;
        zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_load_si128(block), zero)));
    }
    const uintptr_t terminator = reinterpret_cast<uintptr_t>(block) + static_cast<uintptr_t>(__builtin_ctz(zeros));
    return (terminator - start) / sizeof(WCHAR);
#else
    size_t length = 0;
    while (text[length] != 0) ++length;
    return length;
#endif
}
