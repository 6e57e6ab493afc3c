// How serial data is cut into datagrams and back, by the port's Mode, and how long written
// bytes would take on a real line. Platform-free.
#pragma once

#include <cstddef>
#include <cstdint>

#include "SerialDefs.h"

namespace framing {

// The stop character that ends a received frame in the given Mode.
uint8_t StopCharacter(int32_t mode);

// Position (1 to received - 1) of the first stop character after the Kind byte, 0 when none.
size_t FindStopCharacter(const uint8_t* datagram, size_t received, uint8_t stop);

// Largest data bytes per datagram the Mode sends (1399 in Modes 1 and 3, 1023 in 2, 4 and 5);
// 0 for a Mode that sends nothing.
size_t WriteFrameLimit(int32_t mode);

// A write's bytes handed out piece by piece, so that a write is framed without a copy of the
// whole.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to max of the next bytes into out; 0 once all were taken.
    virtual size_t Take(uint8_t* out, size_t max) = 0;
    // The source's own bytes handed out or left out so far: what a write of which only the
    // frames taken so far went out has written.
    virtual uint64_t Consumed() const = 0;
};

// The bytes as they are.
class PlainBytes final : public ByteSource {
public:
    PlainBytes(const uint8_t* bytes, uint64_t count) : bytes(bytes), count(count), left(count) {}
    size_t Take(uint8_t* out, size_t max) override;
    uint64_t Consumed() const override { return count - left; }

private:
    const uint8_t* bytes;
    uint64_t count;
    uint64_t left;
};

// Whether the Mode sends through the port's staging buffer (with a 1 ms pause after each frame).
bool UsesStaging(int32_t mode);

// Milliseconds a write of length bytes holds its callback: the line time at the baud rate and
// character size, at least 2 ms. A baud rate of 0 gives the minimum.
uint32_t LineTimePauseMs(uint32_t baudRate, uint32_t bitsPerChar, uint64_t length);

// SERIAL_LINE_CONTROL to the UART line-control form. False for an invalid record (word length
// outside 5 to 8, or a stop-bit choice the word length does not allow): nothing is to change.
// Bit 6 of the old value is kept.
bool LineControlFromSerial(const serial::SERIAL_LINE_CONTROL& record, uint32_t oldLineControl,
                           uint32_t* lineControl, uint8_t* bitsPerChar);
serial::SERIAL_LINE_CONTROL LineControlToSerial(uint32_t lineControl);

}  // namespace framing
