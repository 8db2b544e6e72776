// Numbers as people type them on a command line or in a settings file: decimal, or hexadecimal after 0x. A
// leading zero means nothing special, so "010" is ten, never eight.
#pragma once

#include <stdint.h>

#include <string>

// Decimal with an optional '-', or 0x hexadecimal giving the 32-bit pattern (0xFFFFFFFF is -1).
bool ParseInt32(const std::string& text, int32_t* value);

// Decimal or 0x hexadecimal, no sign, at most `max`.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value);

// A size in bytes: an unsigned number as above, optionally followed by K, M or G (or KiB, MiB, GiB) for
// 1024, 1024^2 or 1024^3 times it; false for anything else or a size past 2^64 - 1.
bool ParseByteSize(const std::string& text, uint64_t* bytes);
