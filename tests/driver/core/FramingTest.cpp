#include "Framing.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace framing;
using serial::SERIAL_LINE_CONTROL;

TEST(Framing, StopCharacterOfEachMode)
{
    const struct { int32_t mode; uint8_t stop; } table[] = {
        {0, 0x00}, {1, 0x00}, {2, 0xFD}, {3, 0x00}, {4, 0x3B}, {5, 0x00}, {6, 0x00}, {7, 0x00}, {-1, 0x00},
        {1000000, 0x00}};
    for (const auto& row : table)
        EXPECT_EQ(StopCharacter(row.mode), row.stop) << row.mode;
}

TEST(Framing, FirstStopCharacterAfterTheKindByte)
{
    const struct { const char* name; std::string datagram; uint8_t stop; size_t end; } table[] = {
        {"Mode 2 frame", std::string("\x00\xFE\x94\x0E\x00\xFD", 6), 0xFD, 5},
        {"Mode 4, bytes after the stop", std::string("\x00" "FA;X", 5), 0x3B, 3},
        {"no stop character", std::string("\x00\xFE\x94", 3), 0xFD, 0},
        {"stop 0 needs a 0 after the Kind byte", std::string("\x00" "AB\r", 4), 0x00, 0},
        {"only the Kind byte", std::string("\x00", 1), 0x00, 0},
        {"the Kind byte is never the stop", std::string("\xFD\xFD", 2), 0xFD, 1},
    };
    for (const auto& row : table) {
        EXPECT_EQ(FindStopCharacter(reinterpret_cast<const uint8_t*>(row.datagram.data()), row.datagram.size(),
                                    row.stop),
                  row.end)
            << row.name;
    }
    std::string large(1400, 'a');
    large[1399] = ';';
    EXPECT_EQ(FindStopCharacter(reinterpret_cast<const uint8_t*>(large.data()), large.size(), 0x3B), 1399u);
    EXPECT_EQ(FindStopCharacter(nullptr, 10, 0), 0u);
}

TEST(Framing, WriteFrameLimitAndStagingByMode)
{
    const struct { int32_t mode; size_t limit; bool staging; } table[] = {
        {0, 0, false}, {1, 1399, false}, {2, 1023, true}, {3, 1399, false}, {4, 1023, true},
        {5, 1023, true}, {6, 0, false}, {-1, 0, false}};
    for (const auto& row : table) {
        EXPECT_EQ(WriteFrameLimit(row.mode), row.limit) << row.mode;
        EXPECT_EQ(UsesStaging(row.mode), row.staging) << row.mode;
    }
}

TEST(Framing, LineTimePauseOverBaudRateAndCharacterSize)
{
    const struct { uint32_t baud, bits; uint64_t length; uint32_t pause; } table[] = {
        {9600, 8, 5, 5},            // 104 us a bit: 4 ms of line time, plus 1
        {115200, 8, 1, 2},          // under a millisecond: the minimum
        {9600, 10, 1000, 1041},
        {9600, 6, 1000, 625},
        {300, 8, 1, 27},
        {1200, 7, 3000, 17494},
        {0, 8, 1000, 2},            // a baud rate of 0 gives the minimum
        {2000000, 8, 1000, 2},      // faster than 1 us a bit rounds to 0
        {50, 11, 100000, 22000001},  // long writes at slow rates need 64 bits on the way
    };
    for (const auto& row : table)
        EXPECT_EQ(LineTimePauseMs(row.baud, row.bits, row.length), row.pause) << row.baud << " " << row.bits;
}

TEST(Framing, LineControlBothWays)
{
    const struct {
        SERIAL_LINE_CONTROL record;
        uint32_t old;
        uint32_t lineControl;
        uint8_t bits;
        SERIAL_LINE_CONTROL readBack;
    } table[] = {
        {{0, 2, 7}, 0x03, 0x1A, 8, {0, 2, 7}},
        {{0, 2, 7}, 0x43, 0x5A, 8, {0, 2, 7}},   // bit 6 is kept
        {{1, 0, 5}, 0x03, 0x04, 6, {1, 0, 5}},
        {{2, 1, 8}, 0x00, 0x0F, 10, {2, 1, 8}},
        {{2, 3, 6}, 0x00, 0x2D, 8, {2, 3, 6}},
        {{2, 4, 6}, 0x04, 0x3D, 8, {2, 4, 6}},
        {{0, 4, 8}, 0x00, 0x3B, 9, {0, 4, 8}},
        {{0, 7, 8}, 0x00, 0x03, 9, {0, 0, 8}},   // an unknown parity means none
        {{0, 5, 8}, 0x00, 0x03, 9, {0, 0, 8}},   // the first unknown parity
        {{0, 0, 8}, 0xBF, 0x03, 9, {0, 0, 8}},   // only bit 6 of the old value is kept
        {{0, 0, 8}, 0xFF, 0x43, 9, {0, 0, 8}},
    };
    for (const auto& row : table) {
        uint32_t lineControl = 0xDEAD;
        uint8_t bits = 0;
        ASSERT_TRUE(LineControlFromSerial(row.record, row.old, &lineControl, &bits));
        EXPECT_EQ(lineControl, row.lineControl);
        EXPECT_EQ(bits, row.bits);
        const SERIAL_LINE_CONTROL back = LineControlToSerial(lineControl);
        EXPECT_EQ(back.StopBits, row.readBack.StopBits);
        EXPECT_EQ(back.Parity, row.readBack.Parity);
        EXPECT_EQ(back.WordLength, row.readBack.WordLength);
    }
}

TEST(Framing, InvalidLineControlChangesNothing)
{
    const SERIAL_LINE_CONTROL invalid[] = {{0, 0, 4}, {0, 0, 9}, {3, 0, 8}, {1, 0, 8}, {2, 0, 5}};
    for (const auto& record : invalid) {
        uint32_t lineControl = 0x1A;
        uint8_t bits = 8;
        EXPECT_FALSE(LineControlFromSerial(record, 0x1A, &lineControl, &bits));
        EXPECT_EQ(lineControl, 0x1Au);
        EXPECT_EQ(bits, 8);
    }
}

TEST(Framing, ParityPatternsWithoutANameReadBackAsNone)
{
    for (uint32_t pattern : {0x10u, 0x20u, 0x30u})
        EXPECT_EQ(LineControlToSerial(pattern | 3).Parity, 0) << pattern;
}

}  // namespace
