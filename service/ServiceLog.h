// The service's log: one line per event on standard error. Under the journal each line starts with its syslog
// priority ("<6>"), which the journal takes off and records; anywhere else with the time, in UTC.
#pragma once

void LogEvent(const char* format, ...) __attribute__((format(printf, 1, 2)));    // information
void LogWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));  // something the user should fix
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));    // the service cannot go on
