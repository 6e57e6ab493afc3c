// The arcp_480 family's carriage-return rule: a carriage return that directly follows the port's
// stop character is dropped, in both directions. Platform-free.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Framing.h"

namespace framing {

constexpr uint8_t CARRIAGE_RETURN = 0x0D;

// Removes, in place, every carriage return that directly follows a stop character at position
// first or later, scanning once from first; a carriage return behind another one stays. Returns
// the new count.
size_t RemoveCrAfterStop(uint8_t* bytes, size_t count, uint8_t stop, size_t first);

// The bytes as RemoveCrAfterStop leaves them, handed out piece by piece; the bytes themselves
// are neither changed nor copied whole.
class CrAfterStopBytes final : public ByteSource {
public:
    CrAfterStopBytes(const uint8_t* bytes, uint64_t count, uint8_t stop, uint64_t first)
        : bytes(bytes), count(count), stop(stop), first(first)
    {
    }
    size_t Take(uint8_t* out, size_t max) override;
    uint64_t Consumed() const override { return next; }

private:
    const uint8_t* bytes;
    uint64_t count;
    uint8_t stop;
    uint64_t first;
    uint64_t next = 0;
};

}  // namespace framing
