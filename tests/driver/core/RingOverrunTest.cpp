// Bytes that do not fit the receive ring: stored up to its room, the rest counted and marked.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "RingBuffer.h"
#include "SerialDefs.h"

namespace {

// Makes count bytes counting up from first; the uint8_t cast wraps values past 255.
std::vector<uint8_t> Bytes(size_t count, uint8_t first = 0)
{
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

TEST(RingOverrun, WhatDoesNotFitIsCountedAndMarkedUntilTaken)
{
    // The room is 1023 minus before, so dropped is before + count - 1023 when that is positive:
    // {0, 1400} drops 377, {1000, 24} drops 1, and {1023, 5} drops all 5.
    const struct {
        size_t before;    // bytes already held
        size_t count;     // bytes written
        uint64_t dropped;
    } table[] = {
        {0, 1023, 0}, {0, 1024, 1}, {0, 1400, 377}, {1000, 23, 0}, {1000, 24, 1}, {1023, 5, 5}, {0, 0, 0},
    };
    for (const auto& row : table) {
        RingBuffer ring;
        ASSERT_TRUE(ring.Allocate());
        ASSERT_EQ(ring.Write(Bytes(row.before).data(), row.before), serial::HR_OK);
        const std::vector<uint8_t> bytes = Bytes(row.count, 7);
        // Starts at 99 so that a Write which left the count unset fails the check.
        uint64_t dropped = 99;
        EXPECT_EQ(ring.Write(bytes.data(), bytes.size(), &dropped), serial::HR_OK) << row.count;
        EXPECT_EQ(dropped, row.dropped) << row.before << "+" << row.count;
        EXPECT_EQ(ring.DataCount(), row.before + row.count - row.dropped);
        // TakeOverrun reports the mark and clears it, so the second call must return false.
        EXPECT_EQ(ring.TakeOverrun(), row.dropped != 0) << row.before << "+" << row.count;
        EXPECT_FALSE(ring.TakeOverrun()) << "the mark outlived its reading";

        // The bytes kept are the first ones, in order.
        std::vector<uint8_t> out(2048);
        uint64_t taken = 0;
        ASSERT_EQ(ring.Read(out.data(), out.size(), &taken), serial::HR_OK);
        ASSERT_EQ(taken, row.before + row.count - row.dropped);
        // The kept new bytes follow the before bytes in the read-out and are the leading count -
        // dropped of those written.
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end() - static_cast<long>(row.dropped), out.begin() + static_cast<long>(row.before)));
    }
}

TEST(RingOverrun, TheMarkStaysThroughLaterWritesAndReadsAndAnEmptying)
{
    RingBuffer ring;
    ASSERT_TRUE(ring.Allocate());
    ring.Write(Bytes(1400).data(), 1400);
    uint64_t taken = 0;
    std::vector<uint8_t> out(600);
    ring.Read(out.data(), out.size(), &taken);
    uint64_t dropped = 99;
    ring.Write(Bytes(10).data(), 10, &dropped);
    EXPECT_EQ(dropped, 0u);
    ring.Clear();
    // Clear empties the bytes, yet the overrun mark from the first 1400-byte write survives it.
    EXPECT_TRUE(ring.TakeOverrun());
    ring.Allocate();
    ring.Write(Bytes(2000).data(), 2000);
    // The second Allocate comes right after an overflowing write, so a false mark here shows that
    // Allocate resets it.
    ASSERT_TRUE(ring.Allocate());
    EXPECT_FALSE(ring.TakeOverrun()) << "a fresh ring carries no mark";
}

}  // namespace
