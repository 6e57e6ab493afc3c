/*
 * Formats the arguments as narrow text (vsnprintf cuts it to 511 characters), widens each byte as
 * it stands, and writes the result as one event-log entry.
 */
#include "LogFormat.h"

#include <cstdarg>
#include <cstdio>

#include "Diagnostics.h"

void LogEventf(uint16_t type, const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    wchar_t wide[512];
    size_t i = 0;
    for (; text[i] != '\0' && i + 1 < sizeof text; ++i)
        wide[i] = static_cast<unsigned char>(text[i]);
    wide[i] = L'\0';
    LogEvent(wide, type);
}
