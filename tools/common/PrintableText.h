// Outside text (a caller's identifier, a command-line argument) as one line of printable ASCII, in the form the
// service log, the host CLI and the trace consumer's text records share.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

// Appends one UTF-16 unit as \uXXXX.
void AppendUnitEscape(std::string* out, uint32_t unit);

// Printable ASCII other than quote and backslash as it is, every other UTF-16 unit as \uXXXX.
std::string PrintableUnits(const std::u16string& text);
