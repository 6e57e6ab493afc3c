/*
 * Formats the driver's debug texts into caller buffers: a port-tagged line, a hex dump that keeps
 * its byte count when cut, and a list of wait-mask bit names. Append is the shared step, adding a
 * piece only whole, so each text stays terminated.
 */
#include "DebugText.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Indexed by bit number: bit 0 gives RXCHAR and bit 12 EVENT2; higher bits have no name and are
// skipped.
const char* const kWaitMaskNames[] = {
    "RXCHAR ", "RXFLAG ", "TXEMPTY ", "CTS ", "DSR ", "RLSD ", "BREAK ",
    "ERR ", "RING ", "PERR ", "RX80FULL ", "EVENT1 ", "EVENT2 ",
};

// Appends text when it fits whole; returns whether it did.
bool Append(char* out, size_t capacity, size_t& length, const char* text)
{
    size_t n = std::strlen(text);
    if (length + n >= capacity)
        return false;
    std::memcpy(out + length, text, n + 1);
    length += n;
    return true;
}

} // namespace

size_t FormatDebugLine(int32_t port, const char* text, char (&line)[DEBUG_LINE_SIZE])
{
    std::memset(line, 0, sizeof(line));
    int n = std::snprintf(line, sizeof(line), "[COM-%" PRId32 "] %s", port, text);
    if (n < 0)
        return 0;
    // snprintf returns the length it would have written, so a longer text reports the 1399 bytes
    // actually kept.
    return static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1;
}

void FormatHexDump(const char* prefix, const void* data, size_t count, char* out, size_t capacity)
{
    if (capacity == 0)
        return;
    out[0] = '\0';
    size_t length = 0;
    char countText[32];
    std::snprintf(countText, sizeof(countText), "[%zu]", count);
    // A prefix that does not fit is dropped whole, and the dump starts bare.
    if (!Append(out, capacity, length, prefix) || !Append(out, capacity, length, " ")) {
        out[0] = '\0';
        length = 0;
    }
    // Room kept back for the tail, so a long dump still ends in "... [count]"; a dump that fits
    // whole needs room for the count alone.
    const bool whole = count < capacity && length + 3 * count + std::strlen(countText) < capacity;
    const size_t tailRoom = (whole ? 0 : std::strlen("... ")) + std::strlen(countText);
    const auto* bytes = static_cast<const uint8_t*>(data);
    bool cut = false;
    for (size_t i = 0; i < count; ++i) {
        char piece[4];
        std::snprintf(piece, sizeof(piece), "%02X ", bytes[i]);
        if (length + 3 + tailRoom >= capacity) {
            cut = true;
            break;
        }
        Append(out, capacity, length, piece);
    }
    if (cut)
        Append(out, capacity, length, "... ");
    Append(out, capacity, length, countText);
}

void FormatWaitMask(const char* prefix, uint32_t mask, char* out, size_t capacity)
{
    if (capacity == 0)
        return;
    std::snprintf(out, capacity, "%s", prefix);
    size_t length = std::strlen(out);
    if (mask == 0) {
        Append(out, capacity, length, "<none>");
        return;
    }
    Append(out, capacity, length, ": ");
    for (unsigned bit = 0; bit < sizeof(kWaitMaskNames) / sizeof(kWaitMaskNames[0]); ++bit) {
        if (mask & (1u << bit))
            Append(out, capacity, length, kWaitMaskNames[bit]);
    }
}
