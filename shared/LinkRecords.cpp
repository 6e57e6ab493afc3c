/*
 * Packs and unpacks the settings request and one gateway port's settings in fixed little-endian
 * layouts, and derives a COM number's data port. Every 32-bit field goes through PutLe32 and
 * GetLe32, so the bytes are the same on any host; Term is copied as raw bytes.
 */
#include "LinkRecords.h"

#include <cstring>

namespace {

void PutLe32(uint8_t* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetLe32(const uint8_t* in)
{
    uint32_t value = 0;
    // Reads from the last byte down, shifting each step: bytes 01 02 03 04 give 0x04030201.
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | in[i];
    return value;
}

// Offsets of the fields in the wire form.
constexpr size_t kDebugAt = 0, kPortAt = 4, kModeAt = 8, kTimeoutAt = 12, kTermAt = 16, kControlAt = 28;

} // namespace

uint16_t ComDataPort(uint32_t comNumber)
{
    // The cast wraps the sum: COM 3 gives 11185, COM 54354 gives 0.
    return static_cast<uint16_t>(UDP_PORT_COM_BASE + comNumber);
}

void PackSettingsRequest(uint32_t comNumber, uint8_t out[SETTINGS_REQUEST_SIZE])
{
    PutLe32(out, comNumber);
}

bool UnpackSettingsRequest(const void* data, size_t length, uint32_t& comNumber)
{
    if (data == nullptr || length != SETTINGS_REQUEST_SIZE)
        return false;
    comNumber = GetLe32(static_cast<const uint8_t*>(data));
    return true;
}

void PackGatewaySettings(const GatewaySettings& s, uint8_t out[GATEWAY_SETTINGS_SIZE])
{
    PutLe32(out + kDebugAt, static_cast<uint32_t>(s.Debug));
    PutLe32(out + kPortAt, static_cast<uint32_t>(s.Port));
    PutLe32(out + kModeAt, static_cast<uint32_t>(s.Mode));
    PutLe32(out + kTimeoutAt, static_cast<uint32_t>(s.Timeout));
    // Term ends at offset 27, so ControlID fills 28 to 31 and the record is exactly 32 bytes.
    std::memcpy(out + kTermAt, s.Term, GATEWAY_SETTINGS_TERM_SIZE);
    PutLe32(out + kControlAt, static_cast<uint32_t>(s.ControlID));
}

bool UnpackGatewaySettings(const void* data, size_t length, GatewaySettings& s)
{
    // On refusal `s` is left untouched.
    if (data == nullptr || length != GATEWAY_SETTINGS_SIZE)
        return false;
    const auto* in = static_cast<const uint8_t*>(data);
    s.Debug = static_cast<int32_t>(GetLe32(in + kDebugAt));
    s.Port = static_cast<int32_t>(GetLe32(in + kPortAt));
    s.Mode = static_cast<int32_t>(GetLe32(in + kModeAt));
    s.Timeout = static_cast<int32_t>(GetLe32(in + kTimeoutAt));
    std::memcpy(s.Term, in + kTermAt, GATEWAY_SETTINGS_TERM_SIZE);
    s.ControlID = static_cast<int32_t>(GetLe32(in + kControlAt));
    return true;
}
