// The device registry: parsing of the registry file and the look-ups the procedures make.
#include "DeviceRegistry.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "Numbers.h"

#ifdef _WIN32
// The Windows C runtime's counterpart: a descriptor that child processes do not inherit.
#define O_CLOEXEC _O_NOINHERIT
// Nothing at a path there makes its open wait.
#define O_NOCTTY 0
#define O_NONBLOCK 0
#endif

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string> SplitWords(const std::string& line) {
    std::vector<std::string> words;
    size_t position = 0;
    while (position < line.size()) {
        while (position < line.size() && IsBlank(line[position])) ++position;
        size_t start = position;
        while (position < line.size() && !IsBlank(line[position])) ++position;
        if (position > start) words.push_back(line.substr(start, position - start));
    }
    return words;
}

// Strict UTF-8 (no overlong forms, surrogates or values past U+10FFFF) to UTF-16; control characters refused,
// since an identifier is one printable word.
bool Utf16FromIdentifier(const std::string& text, std::u16string* wide) {
    std::u16string result;
    size_t i = 0;
    while (i < text.size()) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        uint32_t codePoint;
        size_t length;
        uint32_t minimum;
        if (lead < 0x80) {
            codePoint = lead;
            length = 1;
            minimum = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            codePoint = lead & 0x1F;
            length = 2;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            codePoint = lead & 0x0F;
            length = 3;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            codePoint = lead & 0x07;
            length = 4;
            minimum = 0x10000;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k) {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
        if (codePoint < 0x20 || codePoint == 0x7F) return false;
        if (codePoint >= 0x10000) {
            result += static_cast<char16_t>(0xD800 + ((codePoint - 0x10000) >> 10));
            result += static_cast<char16_t>(0xDC00 + ((codePoint - 0x10000) & 0x3FF));
        } else {
            result += static_cast<char16_t>(codePoint);
        }
        i += length;
    }
    *wide = std::move(result);
    return true;
}

// Only a regular file is read. The open does not wait, so that a FIFO or a device at the path can neither hold
// a reload (and with it the service's stop) nor feed it without end.
bool ReadWholeFile(const std::string& path, std::string* text, std::string* error) {
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    struct stat status = {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        *error = path + ": " + (S_ISDIR(status.st_mode) ? strerror(EISDIR) : "not a regular file");
        close(fd);
        return false;
    }
    std::string content;
    char chunk[8192];
    for (;;) {
        ssize_t count = read(fd, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            *error = path + ": " + strerror(errno);
            close(fd);
            return false;
        }
        if (count == 0) break;
        content.append(chunk, static_cast<size_t>(count));
    }
    close(fd);
    *text = std::move(content);
    return true;
}

}  // namespace

bool DeviceRegistry::Load(const std::string& path, DeviceRegistry* registry, std::string* error) {
    std::string text;
    if (!ReadWholeFile(path, &text, error)) return false;
    return Parse(text, path, registry, error);
}

bool DeviceRegistry::Parse(const std::string& text, const std::string& name, DeviceRegistry* registry,
                           std::string* error) {
    DeviceRegistry parsed;
    std::map<int32_t, size_t> deviceLines;
    std::map<std::u16string, size_t> identifierLines;
    size_t lineNumber = 0;
    size_t position = 0;
    while (position < text.size()) {
        size_t end = text.find('\n', position);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(position, end - position);
        position = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto fail = [&](const std::string& message) {
            *error = name + ":" + std::to_string(lineNumber) + ": " + message;
            return false;
        };
        if (line.find('\0') != std::string::npos) return fail("NUL byte in the line");
        std::vector<std::string> words = SplitWords(line);
        if (words.empty() || words[0][0] == '#') continue;
        if (words[0] == "device") {
            if (words.size() != 3) return fail("expected 'device CODE STATUS'");
            int32_t code, status;
            if (!ParseInt32(words[1], &code)) return fail("device code '" + words[1] + "' is not a 32-bit integer");
            if (!ParseInt32(words[2], &status)) return fail("status '" + words[2] + "' is not a 32-bit integer");
            auto earlier = deviceLines.find(code);
            if (earlier != deviceLines.end()) {
                return fail("device code " + std::to_string(code) + " already given on line " +
                            std::to_string(earlier->second));
            }
            deviceLines[code] = lineNumber;
            parsed.statuses_[code] = status;
        } else if (words[0] == "id") {
            if (words.size() != 2) return fail("expected 'id IDENTIFIER' (one word, no blanks)");
            std::u16string identifier;
            if (!Utf16FromIdentifier(words[1], &identifier)) {
                return fail("identifier is not printable UTF-8");
            }
            auto earlier = identifierLines.find(identifier);
            if (earlier != identifierLines.end()) {
                return fail("identifier '" + words[1] + "' already given on line " + std::to_string(earlier->second));
            }
            identifierLines[identifier] = lineNumber;
            parsed.identifiers_.insert(identifier);
        } else {
            return fail("unknown entry '" + words[0] + "' (expected 'device' or 'id')");
        }
    }
    *registry = std::move(parsed);
    return true;
}

bool DeviceRegistry::FindStatus(int32_t deviceCode, int32_t* status) const {
    auto found = statuses_.find(deviceCode);
    if (found == statuses_.end()) return false;
    *status = found->second;
    return true;
}

bool DeviceRegistry::HasIdentifier(const std::u16string& identifier) const {
    return !identifier.empty() && identifiers_.count(identifier) != 0;
}
