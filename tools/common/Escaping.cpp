// Escaping of untrusted text for the tools' text and JSON output.
#include "Escaping.h"

#include "PrintableText.h"
#include "pal/host/tracelogging.h"

namespace {

constexpr int32_t kReplacement = 0xFFFD;

// As UTF-16 units, the form both JSON and the service log use.
void AppendEscaped(std::string* out, int32_t point) {
    if (point >= 0x10000) {
        uint32_t offset = static_cast<uint32_t>(point) - 0x10000;
        AppendUnitEscape(out, 0xD800 + (offset >> 10));
        AppendUnitEscape(out, 0xDC00 + (offset & 0x3FF));
    } else {
        AppendUnitEscape(out, static_cast<uint32_t>(point));
    }
}

bool IsControl(int32_t point) { return point < 0x20 || (point >= 0x7F && point <= 0x9F); }

// Calls `put(point, bytes, length)` for each code point of `text`, U+FFFD (with no bytes) for an invalid sequence.
template <typename Put>
void ForEachCodePoint(const std::string& text, Put put) {
    for (size_t i = 0; i < text.size();) {
        size_t length = 0;
        int32_t point = pal::ReadUtf8(text.data() + i, text.size() - i, &length);
        if (point < 0) {
            put(kReplacement, nullptr, 0);
        } else {
            put(point, text.data() + i, length);
        }
        i += length;
    }
}

std::string TextEscaped(const std::string& text, bool word) {
    std::string out;
    ForEachCodePoint(text, [&](int32_t point, const char*, size_t) {
        bool plain = point >= 0x20 && point < 0x7F && point != '"' && point != '\\' &&
                     !(word && (point == ' ' || point == '='));
        if (plain) {
            out += static_cast<char>(point);
        } else if (point == '"' || point == '\\') {
            out += '\\';
            out += static_cast<char>(point);
        } else {
            AppendEscaped(&out, point);
        }
    });
    return out;
}

}  // namespace

std::string JsonQuoted(const std::string& text) {
    std::string out = "\"";
    ForEachCodePoint(text, [&](int32_t point, const char* bytes, size_t length) {
        switch (point) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: break;
        }
        if (IsControl(point)) {
            AppendEscaped(&out, point);
        } else if (bytes == nullptr) {
            out += "\xef\xbf\xbd";
        } else {
            out.append(bytes, length);
        }
    });
    return out + "\"";
}

std::string TextQuoted(const std::string& text) { return "\"" + TextEscaped(text, false) + "\""; }

std::string TextWord(const std::string& text) { return TextEscaped(text, true); }
