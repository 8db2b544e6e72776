// Numbers as people type them: decimal, or hexadecimal after 0x; never octal.
#include "Numbers.h"

namespace {

bool IsHexPrefixed(const std::string& text) {
    return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// The digits of `text` from `start` in base 10 or 16; false past `max` or on anything but a digit.
bool ParseMagnitude(const std::string& text, size_t start, bool hex, uint64_t max, uint64_t* value) {
    if (start >= text.size()) return false;
    uint64_t magnitude = 0;
    const uint64_t base = hex ? 16 : 10;
    for (size_t i = start; i < text.size(); ++i) {
        char c = text[i];
        uint64_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint64_t>(c - '0');
        } else if (hex && c >= 'a' && c <= 'f') {
            digit = static_cast<uint64_t>(c - 'a' + 10);
        } else if (hex && c >= 'A' && c <= 'F') {
            digit = static_cast<uint64_t>(c - 'A' + 10);
        } else {
            return false;
        }
        if (magnitude > (max - digit) / base) return false;
        magnitude = magnitude * base + digit;
    }
    *value = magnitude;
    return true;
}

}  // namespace

bool ParseInt32(const std::string& text, int32_t* value) {
    bool hex = IsHexPrefixed(text);
    bool negative = !hex && !text.empty() && text[0] == '-';
    uint64_t magnitude;
    uint64_t max = hex ? 0xFFFFFFFFull : negative ? 0x80000000ull : 0x7FFFFFFFull;
    if (!ParseMagnitude(text, hex ? 2 : negative ? 1 : 0, hex, max, &magnitude)) return false;
    if (hex) {
        *value = static_cast<int32_t>(static_cast<uint32_t>(magnitude));
    } else {
        *value = static_cast<int32_t>(negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude));
    }
    return true;
}

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value) {
    bool hex = IsHexPrefixed(text);
    return ParseMagnitude(text, hex ? 2 : 0, hex, max, value);
}

bool ParseByteSize(const std::string& text, uint64_t* bytes) {
    static const struct {
        const char* suffix;
        unsigned shift;
    } kUnits[] = {{"KiB", 10}, {"MiB", 20}, {"GiB", 30}, {"K", 10}, {"M", 20}, {"G", 30}};
    for (const auto& unit : kUnits) {
        const std::string suffix = unit.suffix;
        if (text.size() <= suffix.size() || text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        uint64_t count;
        if (!ParseUnsigned(text.substr(0, text.size() - suffix.size()), UINT64_MAX >> unit.shift, &count)) {
            return false;
        }
        *bytes = count << unit.shift;
        return true;
    }
    return ParseUnsigned(text, UINT64_MAX, bytes);
}
