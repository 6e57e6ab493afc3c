/*
 * Exercises RingBuffer, the byte ring that holds serial data. Storage must be allocated before any
 * transfer. A ring holds at most 1023 bytes of a 1024-byte store. Bytes past the free space are
 * dropped while the write still reports HR_OK, and reads return at most what is held. Table rows
 * probe writes and reads that meet the end of storage and wrap. A two-thread test checks that
 * bytes keep their order when one thread writes while another reads.
 */
#include "RingBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <thread>
#include <vector>

#include "SerialDefs.h"

namespace {

// Makes count bytes counting up from first; iota steps a uint8_t, so values wrap past 255, e.g.
// Bytes(3, 254) gives 254, 255, 0.
std::vector<uint8_t> Bytes(size_t count, uint8_t first = 0)
{
    std::vector<uint8_t> bytes(count);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

class RingBufferTest : public testing::Test {
protected:
    // Every fixture test needs storage; without Allocate, Write and Read give HR_UNEXPECTED, as
    // the storage-less test below shows.
    void SetUp() override { ASSERT_TRUE(ring.Allocate()); }

    // Reads up to ask bytes and trims the vector to the count Read reports. got starts at 99999 so
    // that a Read leaving it unset shows up as a wrong size rather than passing.
    std::vector<uint8_t> ReadAll(uint64_t ask)
    {
        std::vector<uint8_t> out(ask);
        uint64_t got = 99999;
        EXPECT_EQ(ring.Read(out.data(), ask, &got), serial::HR_OK);
        out.resize(got);
        return out;
    }

    RingBuffer ring;
};

TEST_F(RingBufferTest, NewRingHoldsNothingAndHas1023Free)
{
    EXPECT_EQ(ring.DataCount(), 0u);
    EXPECT_EQ(ring.FreeSpace(), 1023u);
}

TEST_F(RingBufferTest, FullAt1023AndFurtherWritesAreDroppedWithSuccess)
{
    const auto data = Bytes(1023);
    EXPECT_EQ(ring.Write(data.data(), data.size()), serial::HR_OK);
    EXPECT_EQ(ring.FreeSpace(), 0u);
    EXPECT_EQ(ring.DataCount(), 1023u);
    const auto more = Bytes(10, 200);
    // The ring is full, so all ten bytes are dropped, yet the call still reports HR_OK; the read
    // below shows the first 1023 bytes were left untouched.
    EXPECT_EQ(ring.Write(more.data(), more.size()), serial::HR_OK);
    EXPECT_EQ(ring.DataCount(), 1023u);
    EXPECT_EQ(ReadAll(2000), data);
}

TEST_F(RingBufferTest, OverflowKeepsTheFirst1023Bytes)
{
    std::vector<uint8_t> data(2000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(ring.Write(data.data(), data.size()), serial::HR_OK);
    EXPECT_EQ(ring.DataCount(), 1023u);
    // Of the 2000 bytes only the first 1023 are kept; the last 977 are lost rather than
    // overwriting older data.
    EXPECT_EQ(ReadAll(2000), std::vector<uint8_t>(data.begin(), data.begin() + 1023));
}

TEST_F(RingBufferTest, WritesAndReadsWrapAroundTheEndInOrder)
{
    // Writing and then reading 1000 bytes leaves both positions at 1000, so the next write starts
    // 24 bytes before the end of storage.
    const auto first = Bytes(1000);
    ASSERT_EQ(ring.Write(first.data(), first.size()), 0);
    ASSERT_EQ(ReadAll(1000), first);
    const auto wrapped = Bytes(100, 50);   // 24 bytes to the end of storage, 76 from its start
    ASSERT_EQ(ring.Write(wrapped.data(), wrapped.size()), 0);
    EXPECT_EQ(ring.DataCount(), 100u);
    // 100 bytes held leaves 1023 - 100 = 923 free, the same as without a wrap.
    EXPECT_EQ(ring.FreeSpace(), 923u);
    EXPECT_EQ(ReadAll(200), wrapped);
    EXPECT_EQ(ring.DataCount(), 0u);
}

TEST_F(RingBufferTest, OverReadReturnsWhatIsHeldAndEmptyReadsZero)
{
    const uint8_t three[] = {1, 2, 3};
    ring.Write(three, 3);
    EXPECT_EQ(ReadAll(5), std::vector<uint8_t>({1, 2, 3}));
    // An empty ring reads zero bytes and still reports HR_OK.
    EXPECT_EQ(ReadAll(5), std::vector<uint8_t>());
}

TEST_F(RingBufferTest, PartialReadLeavesTheRestInOrder)
{
    const auto ten = Bytes(10, 1);
    ring.Write(ten.data(), ten.size());
    EXPECT_EQ(ReadAll(4), std::vector<uint8_t>({1, 2, 3, 4}));
    EXPECT_EQ(ring.DataCount(), 6u);
    EXPECT_EQ(ReadAll(10), std::vector<uint8_t>({5, 6, 7, 8, 9, 10}));
}

TEST_F(RingBufferTest, ClearEmptiesAndRestartsAtTheBeginning)
{
    const auto data = Bytes(700);
    ring.Write(data.data(), data.size());
    ReadAll(600);
    // Clear discards the 100 unread bytes left at positions partway into storage.
    ring.Clear();
    EXPECT_EQ(ring.DataCount(), 0u);
    EXPECT_EQ(ring.FreeSpace(), 1023u);
    // From the start of storage again, a full ring's worth fits without wrapping.
    const auto again = Bytes(1023, 3);
    ring.Write(again.data(), again.size());
    EXPECT_EQ(ReadAll(1023), again);
}

// Writes and reads that end just before, exactly at and just past the end of storage, from a ring
// whose read and write positions both stand at `start`; a further write and read afterwards
// show that the positions were left sound.
TEST(RingBufferEdges, WritesAndReadsAtTheEndOfStorage)
{
    // start is where both positions stand, write is how many bytes are then written, and firstRead
    // is how many the first read takes before a second read collects the rest. For example, in
    // {1000, 25, 24} 24 bytes reach the end of storage and one wraps to its start; the first read
    // stops exactly at the end and the second takes the wrapped byte.
    const struct {
        uint64_t start, write, firstRead;
    } table[] = {
        {1000, 23, 23},      // ends one byte before the end
        {1000, 24, 24},      // ends exactly at the end
        {1000, 25, 24},      // one byte past it; the read ends exactly at the end
        {1000, 25, 25},      // the read wraps by one byte
        {1023, 1, 1},        // the last byte of storage alone
        {1023, 2, 2},
        {1000, 1022, 24},    // one byte free
        {1000, 1023, 24},    // full while wrapped
        {1000, 1024, 1023},  // one byte too many: dropped
        {0, 1022, 1022},
        {0, 1023, 1},
        {0, 1024, 1023},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(testing::Message() << "start " << row.start << ", write " << row.write << ", read "
                                        << row.firstRead);
        RingBuffer ring;
        ASSERT_TRUE(ring.Allocate());
        // Writing and then reading start bytes moves both positions to start and leaves the ring
        // empty.
        const auto lead = Bytes(row.start);
        uint64_t got = 0;
        std::vector<uint8_t> out(2048);
        ASSERT_EQ(ring.Write(lead.data(), lead.size()), serial::HR_OK);
        ASSERT_EQ(ring.Read(out.data(), row.start, &got), serial::HR_OK);
        ASSERT_EQ(got, row.start);

        const auto data = Bytes(row.write, 17);
        // Anything past 1023 bytes is dropped, so a row expects min(write, 1023) bytes to be held;
        // {1000, 1024, 1023} keeps 1023 and drops one.
        const uint64_t kept = std::min<uint64_t>(row.write, 1023);
        EXPECT_EQ(ring.Write(data.data(), data.size()), serial::HR_OK);
        EXPECT_EQ(ring.DataCount(), kept);
        EXPECT_EQ(ring.FreeSpace(), 1023 - kept);

        ASSERT_EQ(ring.Read(out.data(), row.firstRead, &got), serial::HR_OK);
        ASSERT_EQ(got, row.firstRead);
        std::vector<uint8_t> taken(out.begin(), out.begin() + static_cast<ptrdiff_t>(got));
        // A read of everything left joins the rest to the first read, so taken must equal the kept
        // bytes in order, however firstRead split them.
        ASSERT_EQ(ring.Read(out.data(), 2048, &got), serial::HR_OK);
        taken.insert(taken.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(got));
        EXPECT_EQ(taken, std::vector<uint8_t>(data.begin(), data.begin() + static_cast<ptrdiff_t>(kept)));
        EXPECT_EQ(ring.DataCount(), 0u);
        EXPECT_EQ(ring.FreeSpace(), 1023u);

        // Five bytes written after the ring is empty check that the positions left by the wrap
        // still work.
        const auto after = Bytes(5, 90);
        EXPECT_EQ(ring.Write(after.data(), after.size()), serial::HR_OK);
        ASSERT_EQ(ring.Read(out.data(), 2048, &got), serial::HR_OK);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<ptrdiff_t>(got)), after);
    }
}

TEST(RingBufferUnsound, WithoutStorageWriteAndReadFail)
{
    RingBuffer ring;
    uint8_t byte = 1;
    uint64_t got = 0;
    // With no storage, both calls give HR_UNEXPECTED and nothing is counted.
    EXPECT_EQ(ring.Write(&byte, 1), serial::HR_UNEXPECTED);
    EXPECT_EQ(ring.Read(&byte, 1, &got), serial::HR_UNEXPECTED);
    EXPECT_EQ(ring.DataCount(), 0u);
}

// A writer and a reader on two threads: every byte arrives once and in order.
TEST_F(RingBufferTest, ConcurrentWriterAndReaderKeepOrder)
{
    // The writer sends chunks of up to 37 bytes, so the last chunk is 15 bytes (199985 + 15 =
    // 200000).
    constexpr int total = 200000;
    std::thread writer([&] {
        int next = 0;
        while (next < total) {
            uint8_t chunk[37];
            int n = 0;
            while (n < 37 && next + n < total) {
                chunk[n] = static_cast<uint8_t>(next + n);
                ++n;
            }
            // With one writer the free space can only grow while the check holds, so each Write
            // made here fits whole and no byte is dropped from the sequence.
            if (ring.FreeSpace() >= static_cast<uint64_t>(n)) {
                ring.Write(chunk, n);
                next += n;
            } else {
                std::this_thread::yield();
            }
        }
    });
    int expected = 0;
    bool inOrder = true;
    // The reader loops until it has checked all 200000 bytes and yields whenever a read comes back
    // empty.
    while (expected < total) {
        uint8_t out[64];
        uint64_t got = 0;
        ring.Read(out, sizeof out, &got);
        for (uint64_t i = 0; i < got; ++i)
            inOrder = inOrder && out[i] == static_cast<uint8_t>(expected++);
        if (got == 0)
            std::this_thread::yield();
    }
    writer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(ring.DataCount(), 0u);
}

}  // namespace
