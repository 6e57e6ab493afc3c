// Event-log entries with formatted text: the driver's event texts are ASCII, formatted narrow and
// written wide.
#pragma once

#include <cstdint>

// Formats into at most 512 characters (as the open's settings line) and writes one entry.
void LogEventf(uint16_t type, const char* format, ...) __attribute__((format(printf, 2, 3)));
