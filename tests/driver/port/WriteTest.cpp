// The write path: framing by Mode, frames within the Mode's limit, the completion, the dump, the
// line-time pause, TXEMPTY, and concurrent writes.
#include "PortFixture.h"

#include <algorithm>
#include <map>

#include "Framing.h"

namespace porttest {
namespace {

using namespace serial;
using umdfhost::HostRequest;

class WriteTest : public PortTest {
protected:
    void SetUp() override
    {
        PortTest::SetUp();
        ASSERT_EQ(Open(), S_OK);
        UseRecordingClock();   // pauses are recorded, not slept
    }
    void UseMode(int32_t mode) { queue->SetSettings(Settings(3, mode)); }
    std::string Payload(size_t length, int seed)
    {
        std::string bytes(length, '\0');
        for (size_t i = 0; i < length; ++i)
            bytes[i] = static_cast<char>((i * 7 + seed) & 0xFF);
        return bytes;
    }
};

TEST_F(WriteTest, DatagramsCompletionDumpAndPauseByModeAndLength)
{
    for (int32_t mode : {0, 1, 3, 4, 5, 6, -1}) {
        UseMode(mode);
        const size_t limit = framing::WriteFrameLimit(mode);
        for (size_t length : {1, 1023, 1024, 1399, 1400, 3000}) {
            const std::string payload = Payload(length, static_cast<int>(mode + length));
            debugLines.Take();
            HostRequest* write = WriteDone(payload);
            // A Mode without frames sends nothing, and the write fails.
            EXPECT_EQ(write->Status(), limit != 0 ? S_OK : HR_ABORTED);
            EXPECT_EQ(write->Information(), limit != 0 ? length : 0) << "mode " << mode << ", length " << length;
            EXPECT_EQ(RecordedPauses().back(), framing::LineTimePauseMs(9600, 8, length));

            // Every byte leaves, in frames of at most the Mode's limit, each with Kind 0.
            size_t sent = 0;
            while (limit != 0 && sent < length) {
                const size_t chunk = std::min(limit, length - sent);
                auto datagram = data.Next(2000);
                ASSERT_TRUE(datagram) << "mode " << mode << ", length " << length << ", after " << sent;
                EXPECT_EQ(*datagram, std::string(1, '\0') + payload.substr(sent, chunk))
                    << "mode " << mode << ", length " << length << ", frame at " << sent;
                sent += chunk;
            }
            EXPECT_FALSE(data.Next(30)) << "mode " << mode << ", length " << length << ": extra datagram";

            if (limit == 0) {
                EXPECT_TRUE(debugLines.WaitFor({"ProcessWriteBytes: Unknown mode " + std::to_string(mode)}, 2000));
            } else if (!framing::UsesStaging(mode)) {
                // A long dump is cut with its line; a short one ends in the frame's length.
                const size_t first = std::min(limit, length) + 1;
                const std::string tail = first < 400 ? "[" + std::to_string(first) + "]" : "";
                EXPECT_TRUE(debugLines.WaitFor({"TO GATEWAY 00 ", tail}, 2000))
                    << "mode " << mode << ", length " << length;
            } else {
                EXPECT_EQ(debugLines.Count("TO GATEWAY"), 0);
            }
        }
    }
}

TEST_F(WriteTest, LineTimePauseFollowsBaudRateAndCharacterSize)
{
    UseMode(1);
    const struct { uint32_t baud; SERIAL_LINE_CONTROL line; size_t length; uint32_t pause; } table[] = {
        {9600, {0, 0, 8}, 5, 5},
        {115200, {0, 0, 8}, 1, 2},
        {9600, {2, 2, 8}, 1000, 1041},   // 10 bits a character
        {1200, {1, 0, 5}, 100, 500},     // 6 bits: 833 us x 6 x 100
        {0, {0, 0, 8}, 1000, 2},         // no division by zero: the minimum
    };
    for (const auto& row : table) {
        SetBaudRate(row.baud);
        std::vector<uint8_t> line(3);
        memcpy(line.data(), &row.line, 3);
        ASSERT_EQ(IoctlDone(IOCTL_SERIAL_SET_LINE_CONTROL, line, 0)->Status(), S_OK);
        WriteDone(std::string(row.length, 'x'));
        EXPECT_EQ(RecordedPauses().back(), row.pause) << row.baud << " baud, " << row.length << " bytes";
        data.Drain(20);
    }
}

TEST_F(WriteTest, AWriteCompletesAPendingTxemptyWait)
{
    ASSERT_EQ(IoctlDone(IOCTL_SERIAL_SET_WAIT_MASK, U32(SERIAL_EV_RXCHAR | SERIAL_EV_TXEMPTY), 0)->Status(), S_OK);
    HostRequest* wait = Ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4, false, true);
    ASSERT_TRUE(WaitPending(wait));
    HostRequest* write = WriteDone("ABCDE");
    EXPECT_EQ(write->Information(), 5u);
    ASSERT_TRUE(wait->WaitCompleted(5000));
    EXPECT_EQ(wait->Status(), S_OK);
    EXPECT_EQ(wait->OutputU32(), SERIAL_EV_TXEMPTY);
    EXPECT_EQ(data.Next(2000).value_or(""), std::string("\0ABCDE", 6));
}

TEST_F(WriteTest, ConcurrentWritesInMode4ArriveAsIntactConsecutiveFrames)
{
    UseMode(4);
    constexpr int writers = 8;
    constexpr size_t length = 1500;   // two frames each: 1023 and 477 data bytes
    std::vector<HostRequest*> writes;
    for (int i = 0; i < writers; ++i) {
        const std::string bytes(length, static_cast<char>('A' + i));
        writes.push_back(host.Write(std::vector<uint8_t>(bytes.begin(), bytes.end())));
    }
    for (HostRequest* write : writes) {
        ASSERT_TRUE(write->WaitCompleted(15000));
        EXPECT_EQ(write->Information(), length);
    }
    std::vector<std::string> frames;
    while (auto datagram = data.Next(500))
        frames.push_back(*datagram);
    ASSERT_EQ(frames.size(), 2u * writers);
    std::map<char, int> seen;
    for (size_t i = 0; i < frames.size(); i += 2) {
        const std::string& first = frames[i];
        const std::string& second = frames[i + 1];
        ASSERT_EQ(first.size(), 1024u);
        ASSERT_EQ(second.size(), 478u);
        const char c = first[1];
        EXPECT_EQ(first, std::string(1, '\0') + std::string(1023, c));
        EXPECT_EQ(second, std::string(1, '\0') + std::string(477, c));
        ++seen[c];
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(writers));
}

}  // namespace
}  // namespace porttest
