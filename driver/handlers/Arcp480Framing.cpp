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

}  // namespace framing
