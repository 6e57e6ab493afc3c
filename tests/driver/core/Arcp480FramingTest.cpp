#include "handlers/Arcp480Framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using framing::RemoveCrAfterStop;

// The bytes in storage of exactly their size, so that a look one byte past the end is caught.
std::vector<uint8_t> Exact(const std::string& bytes)
{
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::string Removed(const std::string& text, uint8_t stop, size_t first)
{
    std::vector<uint8_t> bytes = Exact(text);
    const size_t count = RemoveCrAfterStop(bytes.data(), bytes.size(), stop, first);
    return std::string(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(count));
}

TEST(Arcp480Framing, CarriageReturnsDirectlyBehindTheStopCharacterGo)
{
    const struct {
        const char* name;
        std::string bytes;
        uint8_t stop;
        size_t first;
        std::string result;
    } table[] = {
        {"Mode 4 command", "FA;\r", 0x3B, 1, "FA;"},
        {"only the first of two carriage returns", "FA;\r\r", 0x3B, 1, "FA;\r"},
        {"the first byte is not looked at", ";\rX", 0x3B, 1, ";\rX"},
        {"but the whole datagram is", ";\rX", 0x3B, 0, ";X"},
        {"a stop at first is looked at", "X;\rY", 0x3B, 1, "X;Y"},
        {"a stop just before first is not", "X;\rY", 0x3B, 2, "X;\rY"},
        {"the stop as the last byte, first on it", "AB;", 0x3B, 2, "AB;"},
        {"Mode 2 frame", std::string("\xFE\xFE\x94\xE0\x03\xFD\r", 7), 0xFD, 1, std::string("\xFE\xFE\x94\xE0\x03\xFD", 6)},
        {"every stop in the sequence", "A;\rB;\rC;", 0x3B, 0, "A;B;C;"},
        {"stop 0 in Modes 1 and 3", std::string("A\0\rB", 4), 0x00, 0, std::string("A\0B", 3)},
        {"two stops, then one carriage return", ";;\r", 0x3B, 0, ";;"},
        {"a carriage return elsewhere stays", "A\r;B\r", 0x3B, 0, "A\r;B\r"},
        {"the stop as the last byte", "AB;", 0x3B, 0, "AB;"},
        {"nothing behind first", "A;\r", 0x3B, 3, "A;\r"},
        {"empty", "", 0x3B, 0, ""},
    };
    for (const auto& row : table) {
        EXPECT_EQ(Removed(row.bytes, row.stop, row.first), row.result) << row.name;
        // The same result handed out in pieces, whatever their size: a stop at the end of one
        // piece still takes the carriage return at the start of the next. After each piece the
        // source's bytes consumed so far are exactly those the pieces carry (a write of which only
        // these pieces went out reports that many bytes).
        for (size_t piece : {1, 2, 3, 1023}) {
            const std::vector<uint8_t> bytes = Exact(row.bytes);
            framing::CrAfterStopBytes source(bytes.data(), bytes.size(), row.stop, row.first);
            std::string taken, buffer(piece, '\0');
            for (size_t n = source.Take(reinterpret_cast<uint8_t*>(buffer.data()), piece); n != 0;
                 n = source.Take(reinterpret_cast<uint8_t*>(buffer.data()), piece)) {
                taken += buffer.substr(0, n);
                EXPECT_EQ(Removed(row.bytes.substr(0, source.Consumed()), row.stop, row.first), taken)
                    << row.name << ", pieces of " << piece;
            }
            EXPECT_EQ(taken, row.result) << row.name << ", pieces of " << piece;
            EXPECT_EQ(source.Consumed(), row.bytes.size()) << row.name << ", pieces of " << piece;
        }
    }
}

TEST(Arcp480Framing, ALongRunOfStopsAndCarriageReturnsHalves)
{
    std::string bytes;
    for (int i = 0; i < 700; ++i)
        bytes += ";\r";
    EXPECT_EQ(Removed(bytes, 0x3B, 0), std::string(700, ';'));
    EXPECT_EQ(RemoveCrAfterStop(nullptr, 5, 0x3B, 0), 5u);
}

}  // namespace
