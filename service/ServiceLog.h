// The service's log: one line per event on standard error, which the service manager's journal collects.
#pragma once

void LogEvent(const char* format, ...) __attribute__((format(printf, 1, 2)));
