#include "Arcp480Framing.h"

namespace framing {

size_t RemoveCrAfterStop(uint8_t* bytes, size_t count, uint8_t stop, size_t first)
{
    if (bytes == nullptr || first >= count)
        return count;
    size_t kept = first;
    for (size_t i = first; i < count; ++i) {
        const uint8_t byte = bytes[i];
        bytes[kept++] = byte;
        if (byte == stop && i + 1 < count && bytes[i + 1] == CARRIAGE_RETURN)
            ++i;   // the scan goes on behind the removed carriage return
    }
    return kept;
}

size_t CrAfterStopBytes::Take(uint8_t* out, size_t max)
{
    size_t n = 0;
    while (n < max && next < count) {
        const uint8_t byte = bytes[next++];
        out[n++] = byte;
        if (byte == stop && next - 1 >= first && next < count && bytes[next] == CARRIAGE_RETURN)
            ++next;   // the scan goes on behind the removed carriage return
    }
    return n;
}

}  // namespace framing
