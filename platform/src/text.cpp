// UTF-16 to UTF-8, for the names that the layer hands to the file system.
#include <stdint.h>

#include "internal.h"
#include "utf8.h"

namespace pal {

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
