// What both builds of the service read from their command lines the same way: numbers, the request bound and
// the fault modes, and the summary of the fault modes the start-up line shows.
#pragma once

#include <stddef.h>

#include <string>

#include "AgentProcedures.h"

constexpr size_t kDefaultMaxRequest = 1 << 20;
constexpr size_t kLargestMaxRequest = 1 << 30;
constexpr unsigned long kLongestDelayMs = 600000;

// Decimal, or hexadecimal after 0x; no sign, no octal, at most `max`.
bool ParseNumber(const std::string& text, unsigned long long max, unsigned long long* value);
// --max-request: 1 to kLargestMaxRequest bytes.
bool ParseMaxRequest(const std::string& text, size_t* bytes);
// One --fault value into `faults`; the message for a bad one in *error.
bool ParseFault(const std::string& mode, FaultModes* faults, std::string* error);
// The fault modes set, in the order they apply, or "none".
std::string FaultSummary(const FaultModes& faults);
