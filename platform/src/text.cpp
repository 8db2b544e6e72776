// UTF-16 to UTF-8, for the names that the layer hands to the file system.
#include <stdint.h>

#include "internal.h"

namespace pal {
namespace {

void AppendUtf8(std::string* text, uint32_t codePoint) {
    if (codePoint < 0x80) {
        *text += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        *text += static_cast<char>(0xC0 | (codePoint >> 6));
        *text += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        *text += static_cast<char>(0xE0 | (codePoint >> 12));
        *text += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        *text += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        *text += static_cast<char>(0xF0 | (codePoint >> 18));
        *text += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        *text += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        *text += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

}  // namespace

bool Utf8FromUtf16(const WCHAR* wide, std::string* text) {
    std::string result;
    for (const WCHAR* unit = wide; *unit != 0; ++unit) {
        uint32_t codePoint = *unit;
        if (codePoint >= 0xDC00 && codePoint <= 0xDFFF) return false;
        if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
            uint32_t low = unit[1];
            if (low < 0xDC00 || low > 0xDFFF) return false;
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
            ++unit;
        }
        AppendUtf8(&result, codePoint);
    }
    *text = std::move(result);
    return true;
}

}  // namespace pal
