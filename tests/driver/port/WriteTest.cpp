// The write path: framing by Mode, frames within the Mode's limit, the completion, the dump, the
// line-time pause, TXEMPTY, and concurrent writes.
#include "PortFixture.h"

#include <algorithm>
#include <map>
#include <mutex>


namespace porttest {
namespace {

using namespace serial;
using umdfhost::HostRequest;

// What a write does, in order: each datagram sent on the data link and each pause taken on the
// driver's clock (which returns at once).
std::mutex timelineLock;
std::vector<std::string> timeline;

void Record(const std::string& what)
{
    std::lock_guard<std::mutex> guard(timelineLock);
    timeline.push_back(what);
}

void RecordPause(uint32_t milliseconds)
{
    Record("pause " + std::to_string(milliseconds));
}

const DriverClock timelineClock = {realDriverClock.NowMs, RecordPause};

int WSAAPI RecordingSend(SOCKET s, const char* buffer, int length, int flags)
{
    sockaddr_in peer{};
    int size = sizeof peer;
    if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && ntohs(peer.sin_port) == ComDataPort(PortTest::COM))
        Record("frame " + std::to_string(length));
    return realUdpSocketApi.send(s, buffer, length, flags);
}

class WriteTest : public PortTest {
protected:
    void SetUp() override
    {
        PortTest::SetUp();
        ASSERT_EQ(Open(), S_OK);
        UseRecordingClock();   // pauses are recorded, not slept
    }
    std::string Payload(size_t length, int seed)
    {
        std::string bytes(length, '\0');
        for (size_t i = 0; i < length; ++i)
            bytes[i] = static_cast<char>((i * 7 + seed) & 0xFF);
        return bytes;
    }
    // Nothing more left for the gateway before this: a Mode 1 write goes out as one datagram
    // behind whatever the port sent before it.
    void ExpectNothingBeforeAMarker(const std::string& context)
    {
        const int32_t mode = queue->Mode();
        UseMode(1);
        WriteDone("marker");
        EXPECT_EQ(data.Next(HANG_MS).value_or(""), std::string("\0marker", 7)) << context << ": extra datagram";
        UseMode(mode);
    }
};

TEST_F(WriteTest, DatagramsPausesCompletionAndDumpByModeAndLength)
{
    // Modes 2, 4 and 5 send through the staging buffer, pausing 1 ms after each frame, and dump
    // nothing; Modes 1 and 3 dump the first frame and do not pause between frames.
    const struct { int32_t mode; size_t limit; bool framePause; } modes[] = {
        {0, 0, false}, {1, 1399, false}, {2, 1023, true}, {3, 1399, false},
        {4, 1023, true}, {5, 1023, true}, {6, 0, false}, {-1, 0, false},
    };
    // The line time at 9600 baud and 8 bits a character: 832 us a byte, at least 1 ms, plus 1 ms.
    const struct { size_t length; uint32_t lineMs; } lengths[] = {
        {1, 2}, {1023, 852}, {1024, 852}, {1399, 1164}, {1400, 1165}, {3000, 2497},
    };
    UseRealClock();
    driverClock = &timelineClock;
    udpSocketApi = [] {
        static UdpSocketApi api = realUdpSocketApi;
        api.send = RecordingSend;
        return &api;
    }();
    for (const auto& mode : modes) {
        UseMode(mode.mode);
        for (const auto& row : lengths) {
            const std::string context = "mode " + std::to_string(mode.mode) + ", length " + std::to_string(row.length);
            const std::string payload = Payload(row.length, static_cast<int>(mode.mode + row.length));
            debugLines.Take();
            {
                std::lock_guard<std::mutex> guard(timelineLock);
                timeline.clear();
            }
            HostRequest* write = WriteDone(payload);
            // A Mode without frames sends nothing, and the write fails.
            EXPECT_EQ(write->Status(), mode.limit != 0 ? S_OK : HR_ABORTED) << context;
            EXPECT_EQ(write->Information(), mode.limit != 0 ? row.length : 0) << context;

            // Every byte leaves, in frames of at most the Mode's limit, each with Kind 0.
            std::vector<std::string> expected;
            for (size_t sent = 0; mode.limit != 0 && sent < row.length; sent += mode.limit) {
                const size_t chunk = std::min(mode.limit, row.length - sent);
                auto datagram = data.Next(HANG_MS);
                ASSERT_TRUE(datagram) << context << ", after " << sent;
                EXPECT_EQ(*datagram, std::string(1, '\0') + payload.substr(sent, chunk)) << context << ", frame at " << sent;
                expected.push_back("frame " + std::to_string(chunk + 1));
                if (mode.framePause)
                    expected.push_back("pause 1");
            }
            expected.push_back("pause " + std::to_string(row.lineMs));
            {
                std::lock_guard<std::mutex> guard(timelineLock);
                EXPECT_EQ(timeline, expected) << context;
            }

            const std::vector<std::string> lines = debugLines.Take();
            const auto any = [&](const std::vector<std::string>& texts) {
                return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                    return std::all_of(texts.begin(), texts.end(),
                                       [&](const std::string& text) { return line.find(text) != std::string::npos; });
                });
            };
            if (mode.limit == 0) {
                EXPECT_TRUE(any({"ProcessWriteBytes: Unknown mode " + std::to_string(mode.mode)})) << context;
            } else if (!mode.framePause) {
                // A long dump is cut with its line; a short one ends in the frame's length.
                const size_t first = std::min(mode.limit, row.length) + 1;
                const std::string tail = first < 400 ? "[" + std::to_string(first) + "]" : "";
                EXPECT_TRUE(any({"TO GATEWAY 00 ", tail})) << context;
            } else {
                EXPECT_FALSE(any({"TO GATEWAY"})) << context;
            }
            ExpectNothingBeforeAMarker(context);
        }
    }
}

// The port's baud rate and line control reaching the pause; the pause's own cases are in FramingTest.
TEST_F(WriteTest, LineTimePauseFollowsBaudRateAndCharacterSize)
{
    UseMode(1);
    const struct { uint32_t baud; SERIAL_LINE_CONTROL line; size_t length; uint32_t pause; } table[] = {
        {9600, {2, 2, 8}, 1000, 1041},   // 10 bits a character
        {1200, {1, 0, 5}, 100, 500},     // 6 bits: 833 us x 6 x 100
    };
    for (const auto& row : table) {
        SetBaudRate(row.baud);
        std::vector<uint8_t> line(3);
        memcpy(line.data(), &row.line, 3);
        ASSERT_EQ(IoctlDone(IOCTL_SERIAL_SET_LINE_CONTROL, line, 0)->Status(), S_OK);
        WriteDone(std::string(row.length, 'x'));
        EXPECT_EQ(RecordedPauses().back(), row.pause) << row.baud << " baud, " << row.length << " bytes";
        EXPECT_EQ(data.Next(HANG_MS).value_or("").size(), row.length + 1);
    }
}

TEST_F(WriteTest, AWriteCompletesAPendingTxemptyWait)
{
    ASSERT_EQ(IoctlDone(IOCTL_SERIAL_SET_WAIT_MASK, U32(SERIAL_EV_RXCHAR | SERIAL_EV_TXEMPTY), 0)->Status(), S_OK);
    HostRequest* wait = Ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4, false, true);
    ASSERT_TRUE(WaitPending(wait));
    HostRequest* write = WriteDone("ABCDE");
    EXPECT_EQ(write->Information(), 5u);
    ASSERT_TRUE(wait->WaitCompleted(HANG_MS));
    EXPECT_EQ(wait->Status(), S_OK);
    EXPECT_EQ(wait->OutputU32(), SERIAL_EV_TXEMPTY);
    EXPECT_EQ(data.Next(HANG_MS).value_or(""), std::string("\0ABCDE", 6));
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
        ASSERT_TRUE(write->WaitCompleted(HANG_MS));
        EXPECT_EQ(write->Information(), length);
    }
    std::vector<std::string> frames;
    for (int i = 0; i < 2 * writers; ++i) {
        auto datagram = data.Next(HANG_MS);
        ASSERT_TRUE(datagram) << "after " << i << " frames";
        frames.push_back(*datagram);
    }
    ExpectNothingBeforeAMarker("concurrent writes");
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
