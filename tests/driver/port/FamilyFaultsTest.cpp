// The paths of the HRD and arcp_480 families that a sound ring and a sound framework never take
// (a ring that refuses, a read queue that refuses a forward), HRD's deadline where the millisecond
// clock wraps, the order in which arriving data serves reads, and long writes. The host checks
// that every request is completed exactly once.
#include "FamilyFixture.h"

#include <atomic>

#include "HandlerSlots.h"

namespace porttest {
namespace {

using namespace serial;
using umdfhost::HostRequest;

// The count of an event once it reached `expected`: a handler may log after it completed its
// request. (A count that never gets there ends at the hang bound, and the test's check fails.)
int EventCountWithin(const std::string& text, int expected)
{
    EXPECT_TRUE(kvttest::WaitUntil([&] { return EventCount(text) >= expected; }, "event \"" + text + "\""));
    return EventCount(text);
}

class FamilyFaultsTest : public FamilyPortTest {
protected:
    void TearDown() override
    {
        queue->ring.Refuse(RingBuffer::REFUSE_NOTHING);
        FamilyPortTest::TearDown();
    }

    // HRD with one read parked and the receive thread stopped: what comes to the port stays for
    // the reads that follow.
    void ParkAReadAndStopTheReceiveThread()
    {
        OpenAs(FAMILY_HRD);
        SetTimeouts(0, 0, 0);   // parks, and starts the receive thread
        parked = host.Read(10);
        ASSERT_TRUE(WaitParked(1));
        queue->rxStop = true;
        ASSERT_TRUE(kvttest::WaitUntil([&] { return !queue->RxThreadRunning(); }, "the receive thread to stop"));
    }

    // The parked read got the bytes, and the later read ended with the time-out status.
    void ExpectServedBefore(HostRequest* later)
    {
        ASSERT_TRUE(parked->WaitCompleted(HANG_MS)) << "the parked read was passed over";
        EXPECT_EQ(Taken(parked), "FA;");
        ASSERT_TRUE(later->WaitCompleted(HANG_MS));
        EXPECT_EQ(later->Status(), HR_TIMEOUT);
    }

    HostRequest* parked = nullptr;
};

TEST_F(FamilyFaultsTest, HrdRingFailuresAbortTheReadOrWaitOnceWithTheirEvents)
{
    OpenAs(FAMILY_HRD);
    const struct {
        const char* name;
        uint8_t refusal;
        bool pollingRead;   // else a pending wait meets the datagram on the receive thread
        const char* event;
    } table[] = {
        {"the ring refuses the polled datagram", RingBuffer::REFUSE_WRITE, true, "HRD procread: RINGBUFFER Write Failed"},
        {"the ring refuses to give the polled datagram back", RingBuffer::REFUSE_READ, true,
         "HRD procread: RINGBUFFER Read2 Failed"},
        {"the ring refuses the receive thread's datagram", RingBuffer::REFUSE_WRITE, false,
         "HRD procread: RINGBUFFER Write Failed"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        queue->ring.Clear();
        const int before = EventCount(row.event);
        HostRequest* request = nullptr;
        if (row.pollingRead) {
            SetTimeouts(0, 0, 3000);
            UseFrozenClock();   // the time-out never comes: only the datagram ends the poll
            request = host.Read(10);
            ASSERT_TRUE(WaitPolling());
        } else {
            SetBaudRate(9600);   // the receive thread, which would also take polled datagrams
            SetWaitMask(SERIAL_EV_RXCHAR);
            request = PendingWait();
        }
        queue->ring.Refuse(row.refusal);
        SendToPort(std::string("\0FA;", 4));
        ASSERT_TRUE(request->WaitCompleted(HANG_MS));
        EXPECT_EQ(request->Status(), HR_ABORTED);
        // A second completion would show as a breach of the host: once the read's callback has
        // returned, or the receive thread has stored a datagram sent behind, it would have come.
        ASSERT_TRUE(host.WaitCallbacksReturned(HANG_MS));
        queue->ring.Refuse(RingBuffer::REFUSE_NOTHING);
        if (!row.pollingRead) {
            SetWaitMask(0);
            queue->ring.Clear();
            SendToPort(std::string("\0Z;", 3));
            ASSERT_TRUE(WaitRing(2));
        }
        EXPECT_EQ(EventCountWithin(row.event, before + 1), before + 1);
        UseRealClock();
        SetWaitMask(0);
    }

    // A read that finds data the ring will not give.
    queue->ring.Clear();
    PutInRing("IF;");
    queue->ring.Refuse(RingBuffer::REFUSE_READ);
    HostRequest* read = ReadDone(10);
    EXPECT_EQ(read->Status(), HR_ABORTED);
    EXPECT_EQ(EventCountWithin("HRD onread: RINGBUFFER Read FAILED!", 1), 1);
}

TEST_F(FamilyFaultsTest, ParkedReadsThatTheRingRefusesAreAbortedOnce)
{
    OpenAs(FAMILY_HRD);
    SetTimeouts(0, 0, 0);   // parks reads and starts the receive thread
    HostRequest* first = host.Read(10);
    ASSERT_TRUE(WaitParked(1));
    HostRequest* second = host.Read(10);
    ASSERT_TRUE(WaitParked(2));
    queue->ring.Refuse(RingBuffer::REFUSE_READ);
    SendToPort(std::string("\0FA;", 4));
    ASSERT_TRUE(first->WaitCompleted(HANG_MS));
    ASSERT_TRUE(second->WaitCompleted(HANG_MS));
    EXPECT_EQ(first->Status(), HR_ABORTED);
    EXPECT_EQ(second->Status(), HR_ABORTED);
    EXPECT_EQ(EventCountWithin("HRD procread: RINGBUFFER Read2 Failed", 2), 2);
    EXPECT_EQ(host.ManualQueue()->Count(), 0u);
}

TEST_F(FamilyFaultsTest, Arcp480RingFailuresAbortTheReadOrWait)
{
    OpenAs(FAMILY_ARCP_480);
    SetBaudRate(9600);
    PutInRing("IF;");
    queue->ring.Refuse(RingBuffer::REFUSE_READ);
    debugLines.Take();
    HostRequest* read = ReadDone(10);
    EXPECT_EQ(read->Status(), HR_ABORTED);
    EXPECT_TRUE(debugLines.WaitFor({"-> ringbuffer read failed"}));

    queue->ring.Refuse(RingBuffer::REFUSE_NOTHING);
    queue->ring.Clear();
    SetWaitMask(SERIAL_EV_RXCHAR);
    HostRequest* wait = PendingWait();
    queue->ring.Refuse(RingBuffer::REFUSE_WRITE);
    SendToPort(std::string("\0FA;", 4));
    ASSERT_TRUE(wait->WaitCompleted(HANG_MS));
    EXPECT_EQ(wait->Status(), HR_ABORTED);
    EXPECT_EQ(EventCountWithin("arcp_480_procread: RINGBUFFER Write Failed", 1), 1);
}

TEST_F(FamilyFaultsTest, AHrdReadTheReadQueueRefusesIsAborted)
{
    OpenAs(FAMILY_HRD);
    SetTimeouts(0, 0, 0);
    IWDFIoQueue* readQueue = queue->readQueue;
    queue->readQueue = host.DefaultQueue();   // a queue that takes no forwarded request
    HostRequest* read = host.Read(10);
    const bool completed = read->WaitCompleted(HANG_MS);
    queue->readQueue = readQueue;
    ASSERT_TRUE(completed) << "a read neither parked nor completed";
    EXPECT_EQ(read->Status(), HR_ABORTED);
    EXPECT_EQ(host.ManualQueue()->Count(), 0u);
}

// A clock that only the test moves.
std::atomic<uint64_t> handNow{0};
uint64_t HandNowMs()
{
    return handNow.load();
}
const DriverClock handClock = {HandNowMs, realDriverClock.SleepMs};

TEST_F(FamilyFaultsTest, HrdDeadlineHoldsWhereTheClockCrosses2To31And2To32)
{
    OpenAs(FAMILY_HRD);
    SetTimeouts(0, 0, 150);
    const struct {
        const char* name;
        uint64_t base;
    } table[] = {
        {"far from any wrap", 1000000},
        {"just below 2^31, deadline across it", (uint64_t{1} << 31) - 40},
        {"just below 2^32, deadline across it", (uint64_t{1} << 32) - 40},
        {"just below 2^32, deadline below it too", (uint64_t{1} << 32) - 400},
        {"just above 2^32", (uint64_t{1} << 32) + 5},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        handNow = row.base;
        driverClock = &handClock;
        HostRequest* read = host.Read(10);
        ASSERT_TRUE(WaitPolling());
        // The poll has looked at the clock since each move: the read is still polling 1 ms before
        // its deadline, and ends once the deadline has come.
        handNow = row.base + 149;
        ASSERT_TRUE(WaitPolling());
        EXPECT_FALSE(read->IsCompleted()) << "the read ended before its time-out";
        handNow = row.base + 150;
        const bool ended = read->WaitCompleted(HANG_MS);
        UseRealClock();
        ASSERT_TRUE(ended) << "the read outlived its time-out";
        EXPECT_EQ(read->Status(), HR_TIMEOUT);
    }
}

TEST_F(FamilyFaultsTest, ArrivingDataCompletesTheWaitWithRxcharEvenWhenParkedReadsTakeItAll)
{
    OpenAs(FAMILY_HRD);
    SetTimeouts(0, 0, 0);
    SetWaitMask(SERIAL_EV_RXCHAR);
    HostRequest* read = host.Read(10);
    ASSERT_TRUE(WaitParked(1));
    HostRequest* wait = PendingWait();
    SendToPort(std::string("\0FA;", 4));
    ASSERT_TRUE(read->WaitCompleted(HANG_MS));
    EXPECT_EQ(Taken(read), "FA;");
    ASSERT_TRUE(wait->WaitCompleted(HANG_MS));
    EXPECT_EQ(wait->Status(), S_OK);
    EXPECT_EQ(wait->OutputU32(), SERIAL_EV_RXCHAR);
    EXPECT_EQ(queue->ring.DataCount(), 0u);
}

// Data that arrives while a read is parked goes to that read, not to a read that came after it,
// even when the later read looks at the ring before the receive thread fills the parked one. With
// the receive thread stopped, the bytes stay in the ring until a read takes them: the later read
// is sure to find them there.
TEST_F(FamilyFaultsTest, ParkedReadsAreServedBeforeALaterRead)
{
    ASSERT_NO_FATAL_FAILURE(ParkAReadAndStopTheReceiveThread());
    PutInRing("FA;");   // as the receive thread stores a datagram, before it fills the parked read
    SetTimeouts(0, 0, 1500);   // the later read polls
    ExpectServedBefore(host.Read(10));
}

// A read that polls for data and gets the datagram itself still comes after the reads parked
// before it: they take the bytes, and the polling read ends with the time-out status at once.
TEST_F(FamilyFaultsTest, APollingReadThatGetsTheDatagramServesOlderParkedReadsFirst)
{
    // Without the receive thread only the poll takes the datagram.
    ASSERT_NO_FATAL_FAILURE(ParkAReadAndStopTheReceiveThread());
    SetTimeouts(0, 0, 3000);
    UseFrozenClock();   // the time-out never comes: only the datagram ends the poll
    HostRequest* later = host.Read(10);
    ASSERT_TRUE(WaitPolling());
    SendToPort(std::string("\0FA;", 4));
    ExpectServedBefore(later);
    EXPECT_EQ(later->Information(), 0u);
}

TEST_F(FamilyFaultsTest, AnArcp480WriteOf3000BytesLeavesWholeInFramesLessTheCarriageReturns)
{
    OpenAs(FAMILY_ARCP_480, 4);   // stop character ';', frames of at most 1023 data bytes
    std::string written = "hello", expected = "hello";
    while (written.size() + 9 <= 2993) {
        written += "ab;\r";   // the carriage return behind the stop goes
        expected += "ab;";
        written += "c\r";   // one behind another byte stays
        expected += "c\r";
        written += ";\r\r";   // only the first behind the stop goes
        expected += ";\r";
    }
    written += "tail;\r\r";
    expected += "tail;\r";
    ASSERT_EQ(written.size(), 3000u);
    ASSERT_EQ(expected.substr(1022, 1), ";") << "a stop ends the first frame; its carriage return begins the next";
    HostRequest* write = WriteDone(written);
    EXPECT_EQ(write->Status(), S_OK);
    EXPECT_EQ(write->Information(), 3000u);
    std::string sent;
    for (size_t frame = 0; frame * 1023 < expected.size(); ++frame) {
        const auto datagram = data.Next(HANG_MS);
        ASSERT_TRUE(datagram.has_value()) << "frame " << frame;
        ASSERT_EQ((*datagram)[0], '\0');
        EXPECT_EQ(datagram->size() - 1, std::min<size_t>(1023, expected.size() - frame * 1023)) << "frame " << frame;
        sent += datagram->substr(1);
    }
    EXPECT_EQ(sent, expected);
    WriteDone("marker;");   // sent behind any frame too many
    EXPECT_EQ(data.Next(HANG_MS).value_or(""), std::string("\0marker;", 8));
}

}  // namespace
}  // namespace porttest
