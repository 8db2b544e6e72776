// Outside text as one line of printable ASCII.
#include "PrintableText.h"

#include <stdio.h>

void AppendUnitEscape(std::string* out, uint32_t unit) {
    char escape[8];
    snprintf(escape, sizeof escape, "\\u%04x", unit & 0xFFFFu);
    *out += escape;
}

std::string PrintableUnits(const std::u16string& text) {
    std::string out;
    for (char16_t unit : text) {
        if (unit >= 0x20 && unit < 0x7F && unit != '"' && unit != '\\') {
            out += static_cast<char>(unit);
        } else {
            AppendUnitEscape(&out, unit);
        }
    }
    return out;
}
