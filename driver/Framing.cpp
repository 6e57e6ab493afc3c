/*
 * Mode-dependent framing and line timing without platform calls: stop characters and frame limits
 * per Mode, a source that hands a write out in frame-sized pieces, the pause a write would take on
 * a real line, and line settings converted between SERIAL_LINE_CONTROL and the UART register form.
 */
#include "Framing.h"

#include <algorithm>
#include <cstring>

#include <algorithm>

namespace framing {

uint8_t StopCharacter(int32_t mode)
{
    switch (mode) {
    case 2: return 0xFD;
    case 4: return 0x3B;   // ';'
    default: return 0x00;
    }
}

size_t FindStopCharacter(const uint8_t* datagram, size_t received, uint8_t stop)
{
    if (datagram == nullptr)
        return 0;
    // Index 0, the Kind byte, is never searched, so 0 can safely mean none; {Kind, 'F', 'A', ';'}
    // with stop ';' gives 3.
    for (size_t i = 1; i < received; ++i) {
        if (datagram[i] == stop)
            return i;
    }
    return 0;
}

size_t WriteFrameLimit(int32_t mode)
{
    switch (mode) {
    case 1: case 3: return 1399;
    case 2: case 4: case 5: return 1023;
    default: return 0;
    }
}

size_t PlainBytes::Take(uint8_t* out, size_t max)
{
    // Taking 2500 bytes with max 1023 gives 1023, 1023, 454 and then 0.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, max));
    if (n != 0)
        std::memcpy(out, bytes, n);
    bytes += n;
    left -= n;
    return n;
}

bool UsesStaging(int32_t mode)
{
    return mode == 2 || mode == 4 || mode == 5;
}

uint32_t LineTimePauseMs(uint32_t baudRate, uint32_t bitsPerChar, uint64_t length)
{
    if (baudRate == 0)
        return 2;
    // At 9600 baud and 9 bits, 104 µs times 9 is 936 µs per character, so 100 bytes give 93 ms and
    // a pause of 94; one byte gives 0 ms, raised to 1, then 2.
    const uint32_t bitTimes = (1000000u / baudRate) * bitsPerChar;
    const uint32_t lineMs = static_cast<uint32_t>((static_cast<uint64_t>(bitTimes) * length) / 1000u);
    return std::max<uint32_t>(1, lineMs) + 1;
}

bool LineControlFromSerial(const serial::SERIAL_LINE_CONTROL& record, uint32_t oldLineControl,
                           uint32_t* lineControl, uint8_t* bitsPerChar)
{
    const uint8_t word = record.WordLength;
    if (word < 5 || word > 8)
        return false;
    uint32_t stopBits = 0;
    uint8_t stopCount = 1;
    // A stop value of 1 is accepted only with 5-bit words and 2 only with 6 to 8 bits; both set
    // bit 0x04, which LineControlToSerial reads back according to the word length.
    if (record.StopBits == 1 && word == 5) {
        stopBits = 0x04;
    } else if (record.StopBits == 2 && word >= 6) {
        stopBits = 0x04;
        stopCount = 2;
    } else if (record.StopBits != 0) {
        return false;
    }
    static const uint32_t parityBits[] = {0x00, 0x08, 0x18, 0x28, 0x38};
    const uint32_t parity = record.Parity <= 4 ? parityBits[record.Parity] : 0x00;
    *lineControl = (oldLineControl & 0x40) | static_cast<uint32_t>(word - 5) | stopBits | parity;
    *bitsPerChar = static_cast<uint8_t>(word + stopCount);
    return true;
}

serial::SERIAL_LINE_CONTROL LineControlToSerial(uint32_t lineControl)
{
    serial::SERIAL_LINE_CONTROL record = {};
    record.WordLength = static_cast<uint8_t>((lineControl & 0x03) + 5);
    switch (lineControl & 0x38) {
    case 0x08: record.Parity = 1; break;
    case 0x18: record.Parity = 2; break;
    case 0x28: record.Parity = 3; break;
    case 0x38: record.Parity = 4; break;
    default: record.Parity = 0; break;
    }
    if (lineControl & 0x04)
        record.StopBits = record.WordLength == 5 ? 1 : 2;
    return record;
}

}  // namespace framing
