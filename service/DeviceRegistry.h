// The devices the service knows: status by device code and the known device identifiers, read from a text file.
#pragma once

#include <stdint.h>

#include <map>
#include <set>
#include <string>

// The file is read once at start-up and never changed afterwards, so calls may read it from any thread.
//
// Format, one entry per line; blank lines and lines whose first non-blank character is '#' are ignored:
//   device CODE STATUS   the status of a device code; both signed 32-bit, decimal or 0x hexadecimal
//   id IDENTIFIER        a known device identifier: one UTF-8 word without blanks, matched exactly
class DeviceRegistry {
public:
    // Reads `path`; false with the reason in *error ("path:line: ..." for a malformed line).
    static bool Load(const std::string& path, DeviceRegistry* registry, std::string* error);
    // Parses `text`, naming it `name` in errors.
    static bool Parse(const std::string& text, const std::string& name, DeviceRegistry* registry, std::string* error);

    bool FindStatus(int32_t deviceCode, int32_t* status) const;
    // Exact comparison of UTF-16 units: identifiers are case-sensitive, and the empty one is never known.
    bool HasIdentifier(const std::u16string& identifier) const;
    size_t DeviceCount() const { return statuses_.size(); }
    size_t IdentifierCount() const { return identifiers_.size(); }

private:
    std::map<int32_t, int32_t> statuses_;
    std::set<std::u16string> identifiers_;
};
