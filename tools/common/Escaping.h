// Untrusted text (names and values from trace providers) made safe to print: one record stays one line.
#pragma once

#include <string>

// A JSON string literal of any bytes, strictly valid UTF-8: quotes, backslashes and control characters (C0, DEL,
// C1) escaped, each invalid UTF-8 sequence replaced by U+FFFD.
std::string JsonQuoted(const std::string& text);

// A quoted value of a text record, printable ASCII only: `\"` and `\\` for quote and backslash, every other
// character as \uXXXX (UTF-16 units, as the service log writes caller text), invalid UTF-8 as \ufffd.
std::string TextQuoted(const std::string& text);

// A bare word of a text record (provider, event and field names): as TextQuoted without the quotes, and space and
// '=' escaped too, so that a name can neither end its word nor pose as a field.
std::string TextWord(const std::string& text);
