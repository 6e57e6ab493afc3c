// Builders of the driver's debug-line texts. Platform-free, so they are also tested natively.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t DEBUG_LINE_SIZE = 1400;     // one datagram: at most 1399 text bytes and the terminator
constexpr size_t DEBUG_TEXT_SIZE = 2048;     // formatted texts and hex dumps
constexpr size_t DEBUG_WAIT_MASK_SIZE = 1024;

// "[COM-<port>] <text>" into a zeroed line buffer, cut to DEBUG_LINE_SIZE - 1 bytes. Returns the length.
size_t FormatDebugLine(int32_t port, const char* text, char (&line)[DEBUG_LINE_SIZE]);

// "<prefix> 00 41 0D [3]". When the bytes would not fit, as many as fit are shown, followed by "... " and the
// full count, so the text stays readable and whole.
void FormatHexDump(const char* prefix, const void* data, size_t count, char* out, size_t capacity);

// The prefix, then "<none>" for mask 0, else ": " and the name of every set bit 0 to 12, each with a blank.
void FormatWaitMask(const char* prefix, uint32_t mask, char* out, size_t capacity);
