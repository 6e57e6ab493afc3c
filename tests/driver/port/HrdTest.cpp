// The HRD family through the framework host: reads from the ring, reads on an empty ring that
// poll the data link for their total time-out or park in the manual read queue, parked reads
// filled by arriving data or ended by purge, cancel and close, datagrams kept whole in Modes 1 and
// 3, writes, and the family in force on a port that never got settings.
#include "FamilyFixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "HandlerSlots.h"

namespace porttest {
namespace {

using namespace serial;
using umdfhost::HostRequest;

class HrdTest : public FamilyPortTest {
protected:
    void SetUp() override
    {
        FamilyPortTest::SetUp();
        OpenAs(FAMILY_HRD);
    }
    // A read and the milliseconds until its completion.
    HostRequest* TimedRead(size_t length, int64_t* elapsedMs)
    {
        const auto start = std::chrono::steady_clock::now();
        HostRequest* read = host.Read(length);
        EXPECT_TRUE(read->WaitCompleted(HANG_MS)) << "read not completed";
        *elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                         .count();
        return read;
    }
};

TEST_F(HrdTest, AReadTakesWhatTheRingHoldsWhateverTheTimeOuts)
{
    const struct {
        const char* name;
        uint32_t constant;
        std::string ring;
        size_t length;
        std::string data;
        const char* line;
    } table[] = {
        {"10 bytes, read 4", 100, "0123456789", 4, "0123", "HRD RD: 30 31 32 33 [4]"},
        {"3 bytes, read 10", 100, "abc", 10, "abc", "HRD RD: 61 62 63 [3]"},
        {"time-outs 0 do not park a read the ring can serve", 0, "xyz", 2, "xy", "HRD RD: 78 79 [2]"},
    };
    for (const auto& row : table) {
        queue->ring.Clear();
        SetTimeouts(0, 0, row.constant);
        PutInRing(row.ring);
        debugLines.Take();
        HostRequest* read = ReadDone(row.length);
        EXPECT_EQ(read->Status(), S_OK) << row.name;
        EXPECT_EQ(Taken(read), row.data) << row.name;
        EXPECT_EQ(TakeRing(), row.ring.substr(row.data.size())) << row.name;
        EXPECT_TRUE(debugLines.WaitFor({row.line})) << row.name;
    }
}

TEST_F(HrdTest, AnEmptyRingPollsForTheTotalTimeOutOrParksTheRead)
{
    const struct {
        const char* name;
        uint32_t interval, multiplier, constant;
        size_t length;
        bool parks;
        int64_t atLeastMs;
    } table[] = {
        // The constant alone is in EmptyRingReadTest, beside the families that never wait.
        {"multiplier 10 for 5 bytes", 0, 10, 0, 5, false, 45},
        {"multiplier and constant", 0, 20, 30, 2, false, 65},
        {"the interval plays no part", 0xFFFFFFFF, 0, 60, 10, false, 55},
        // A deadline taken as 49 days away would never end the read: the hang bound catches it.
        {"constant 0xFFFFFFFF wraps to a deadline already past: one attempt", 0, 0, 0xFFFFFFFF, 10, false, 0},
        {"totals 0", 0, 0, 0, 10, true, 0},
        {"totals 0 with the interval at its maximum", 0xFFFFFFFF, 0, 0, 10, true, 0},
        {"a product that wraps to 0", 0, 0x40000000, 0, 4, true, 0},
    };
    for (const auto& row : table) {
        SetTimeouts(row.interval, row.multiplier, row.constant);
        if (row.parks) {
            HostRequest* read = host.Read(row.length);
            ASSERT_TRUE(WaitParked(1)) << row.name;
            EXPECT_FALSE(read->IsCompleted()) << row.name;
            EXPECT_EQ(IoctlDone(IOCTL_SERIAL_PURGE, U32(SERIAL_PURGE_RXABORT), 0)->Status(), S_OK);
            ASSERT_TRUE(read->IsCompleted()) << row.name;
            EXPECT_EQ(read->Status(), HR_ABORTED) << row.name;
            continue;
        }
        int64_t elapsed = 0;
        HostRequest* read = TimedRead(row.length, &elapsed);
        EXPECT_EQ(read->Status(), HR_TIMEOUT) << row.name;
        EXPECT_EQ(read->Information(), 0u) << row.name;
        EXPECT_GE(elapsed, row.atLeastMs) << row.name;
        EXPECT_EQ(host.ManualQueue()->Count(), 0u) << row.name;
    }
}

TEST_F(HrdTest, APolledDatagramIsStoredAndFillsTheRead)
{
    std::string largest(1400, 'L');
    largest[0] = '\0';
    const struct {
        const char* name;
        int32_t mode;
        std::vector<std::string> datagrams;
        size_t length;
        HRESULT status;
        std::string data;
        std::string leftInRing;
    } table[] = {
        {"Mode 4 cuts after the stop; the rest of the read stays in the ring", 4, {std::string("\0IF;X", 5)}, 2,
         S_OK, "IF", ";"},
        {"Mode 4 without the stop ends the read at once", 4, {std::string("\0IF", 3)}, 10, HR_TIMEOUT, "", ""},
        {"Mode 1 keeps the whole datagram", 1, {std::string("\0A\0B", 4)}, 10, S_OK, std::string("A\0B", 3), ""},
        {"Mode 3 keeps the whole datagram", 3, {std::string("\0AB\r", 4)}, 10, S_OK, "AB\r", ""},
        {"Mode 2 frame", 2, {std::string("\0\xFE\x94\xFD\x01", 5)}, 10, S_OK, "\xFE\x94\xFD", ""},
        {"a 1-byte datagram is passed over", 4, {std::string("\0", 1), std::string("\0XY;", 4)}, 10, S_OK, "XY;", ""},
        {"the largest datagram the gateway sends", 1, {largest}, 1000, S_OK, std::string(1000, 'L'),
         std::string(23, 'L')},
    };
    SetTimeouts(0, 0, 3000);
    UseFrozenClock();   // the time-out never comes: only the datagram ends the poll
    for (const auto& row : table) {
        queue->ring.Clear();
        UseMode(row.mode);
        const SOCKET link = queue->DataLinkSocket();
        debugLines.Take();
        for (const std::string& datagram : row.datagrams)
            SendToPort(datagram);
        HostRequest* read = ReadDone(row.length);
        EXPECT_EQ(read->Status(), row.status) << row.name;
        EXPECT_EQ(Taken(read), row.data) << row.name;
        EXPECT_EQ(TakeRing(), row.leftInRing) << row.name;
        EXPECT_EQ(queue->DataLinkSocket(), link) << row.name << ": the data link stays open";
        // The family drops datagrams without a word.
        EXPECT_EQ(debugLines.Count("Stop-Character"), 0) << row.name;
        EXPECT_EQ(debugLines.Count("skipped"), 0) << row.name;
    }
}

TEST_F(HrdTest, APollingReadGetsTheDataTheReceiveThreadTookMeanwhile)
{
    // The receive thread and the poll take turns at the same socket: whichever gets the
    // datagram, the read is filled with it long before its time-out.
    SetBaudRate(9600);
    ASSERT_TRUE(queue->RxThreadRunning());
    SetTimeouts(0, 0, 5000);
    UseFrozenClock();   // the time-out never comes: only the datagram ends the read
    for (int round = 0; round < 12; ++round) {
        const std::string bytes = "R" + std::to_string(round) + ";";
        HostRequest* read = host.Read(10);
        ASSERT_TRUE(WaitPolling()) << round;
        SendToPort(std::string(1, '\0') + bytes);
        ASSERT_TRUE(read->WaitCompleted(HANG_MS)) << round;
        EXPECT_EQ(read->Status(), S_OK) << round;
        EXPECT_EQ(Taken(read), bytes) << round;
    }
    EXPECT_EQ(queue->ring.DataCount(), 0u);
}

TEST_F(HrdTest, AReadWhosePollEndsUnderAnotherFamilyIsStillCompleted)
{
    // A settings reply during the poll can bring another ControlID; that family's procread takes
    // the datagram but does not fill the read.
    SetTimeouts(0, 0, 5000);
    UseFrozenClock();   // the time-out never comes: only the datagram ends the poll
    for (int32_t controlId : {FAMILY_ARCP_480, FAMILY_DEFAULT}) {
        queue->SetSettings(Settings(FAMILY_HRD, 4));
        queue->ring.Clear();
        HostRequest* read = host.Read(10);
        ASSERT_TRUE(WaitPolling()) << controlId;   // polling under HRD now
        queue->SetSettings(Settings(controlId, 4));
        SendToPort(std::string("\0FA;", 4));
        ASSERT_TRUE(read->WaitCompleted(HANG_MS)) << controlId;
        EXPECT_EQ(read->Status(), HR_TIMEOUT) << controlId;
        EXPECT_EQ(TakeRing(), "FA;") << controlId << ": the data waits for the next read";
    }
}

TEST_F(HrdTest, ClosingThePortEndsAPollingRead)
{
    SetTimeouts(0, 0, 20000);
    UseFrozenClock();   // the time-out never comes: only the close ends the poll
    HostRequest* read = host.Read(10);
    ASSERT_TRUE(WaitPolling());
    Close();
    ASSERT_TRUE(read->WaitCompleted(HANG_MS));
    EXPECT_EQ(read->Status(), HR_ABORTED);
}

TEST_F(HrdTest, AReadThatCannotGetTheReadQueueIsAborted)
{
    SetTimeouts(0, 0, 0);
    // Another holder of the port's named mutex keeps it for longer than a read waits.
    ReadQueueMutexHolder holder;
    ASSERT_TRUE(holder.Holds());
    int64_t elapsed = 0;
    HostRequest* read = TimedRead(10, &elapsed);
    holder.Release();
    EXPECT_EQ(read->Status(), HR_ABORTED);
    EXPECT_GE(elapsed, 990);
    EXPECT_EQ(EventCount("HRD onread: Wait for mutex FAILED!"), 1);
    EXPECT_EQ(host.ManualQueue()->Count(), 0u);
}

TEST_F(HrdTest, APendingWaitIsNotCompletedByAPolledDatagram)
{
    SetWaitMask(SERIAL_EV_RXCHAR);
    HostRequest* wait = Ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4, false, true);
    ASSERT_TRUE(WaitPending(wait));
    SetTimeouts(0, 0, 3000);
    SendToPort(std::string("\0FA;", 4));
    HostRequest* read = ReadDone(10);
    EXPECT_EQ(read->Status(), S_OK);
    EXPECT_EQ(Taken(read), "FA;");
    // Once the read's callback has returned, whatever it did to the wait is done.
    ASSERT_TRUE(host.WaitCallbacksReturned(HANG_MS));
    EXPECT_TRUE(wait->IsCancelable());
    EXPECT_FALSE(wait->IsCompleted());
}

TEST_F(HrdTest, TheReceiveThreadStoresWholeDatagramsInModes1And3AndCompletesTheWaitWithoutAnEventOfItsOwn)
{
    const struct {
        int32_t mode;
        std::string datagram;
        std::string stored;
        std::string marker;   // a datagram the mode stores: once it is in, the ones before were handled
    } table[] = {
        {1, std::string("\0A\0B", 4), std::string("A\0B", 3), std::string("\0Z", 2)},
        {3, std::string("\0AB\r", 4), "AB\r", std::string("\0Z", 2)},
        {4, std::string("\0FA;X", 5), "FA;", std::string("\0Z;", 3)},
        {2, std::string("\0\xFE\xFD\xFD", 4), "\xFE\xFD", std::string("\0Z\xFD", 3)},
    };
    SetBaudRate(9600);
    for (const auto& row : table) {
        UseMode(row.mode);
        queue->ring.Clear();
        for (uint32_t mask : {SERIAL_EV_RXCHAR, SERIAL_EV_RXFLAG}) {
            SetWaitMask(mask);
            HostRequest* wait = Ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4, false, true);
            ASSERT_TRUE(WaitPending(wait)) << row.mode;
            SendToPort(row.datagram);
            ASSERT_TRUE(wait->WaitCompleted(HANG_MS)) << row.mode;
            EXPECT_EQ(wait->Status(), S_OK);
            // RXCHAR where the mask asks for it, never RXFLAG.
            EXPECT_EQ(wait->OutputU32(), mask == SERIAL_EV_RXCHAR ? SERIAL_EV_RXCHAR : 0u) << row.mode;
            EXPECT_EQ(TakeRing(), row.stored) << row.mode;
        }
        SetWaitMask(0);
        // A datagram of 1 byte, or one without the stop character, stores nothing and says nothing.
        SendToPort(std::string("\0", 1));
        SendToPort(std::string("\0ABC", 4));
        SendToPort(row.marker);
        const std::string marker = row.marker.substr(1);
        const std::string expected = row.mode == 1 || row.mode == 3 ? "ABC" + marker : marker;
        ASSERT_TRUE(WaitRing(expected.size())) << row.mode;
        EXPECT_EQ(TakeRing(), expected) << row.mode;
        // The marker's handling ends with the pending-wait step: done before the next row's wait.
        ASSERT_TRUE(WaitReceivePassed()) << row.mode;
    }
    EXPECT_EQ(debugLines.Count("Stop-Character"), 0);
    EXPECT_EQ(debugLines.Count("skipped"), 0);
}

TEST_F(HrdTest, ArrivingDataFillsParkedReadsOldestFirst)
{
    SetTimeouts(0, 0, 0);   // parks reads and starts the receive thread
    ASSERT_TRUE(queue->RxThreadRunning());
    HostRequest* first = host.Read(4);
    ASSERT_TRUE(WaitParked(1));
    HostRequest* second = host.Read(10);
    ASSERT_TRUE(WaitParked(2));
    HostRequest* third = host.Read(10);
    ASSERT_TRUE(WaitParked(3));

    SendToPort(std::string("\0ABCDEF;X", 9));
    ASSERT_TRUE(first->WaitCompleted(HANG_MS));
    ASSERT_TRUE(second->WaitCompleted(HANG_MS));
    EXPECT_EQ(first->Status(), S_OK);
    EXPECT_EQ(Taken(first), "ABCD");
    EXPECT_EQ(second->Status(), S_OK);
    EXPECT_EQ(Taken(second), "EF;");
    EXPECT_TRUE(WaitParked(1));
    EXPECT_FALSE(third->IsCompleted());

    UseMode(1);
    SendToPort(std::string("\0A\0B", 4));
    ASSERT_TRUE(third->WaitCompleted(HANG_MS));
    EXPECT_EQ(Taken(third), std::string("A\0B", 3));
    EXPECT_EQ(host.ManualQueue()->Count(), 0u);
    EXPECT_EQ(queue->ring.DataCount(), 0u);
}

TEST_F(HrdTest, AParkedReadEndsAbortedByPurgeCancelOrClose)
{
    const char* const ends[] = {"purge", "cancel", "close"};
    SetTimeouts(0, 0, 0);
    for (const char* end : ends) {
        HostRequest* read = host.Read(10);
        ASSERT_TRUE(WaitParked(1)) << end;
        if (std::string(end) == "purge")
            EXPECT_EQ(IoctlDone(IOCTL_SERIAL_PURGE, U32(SERIAL_PURGE_RXABORT), 0)->Status(), S_OK);
        else if (std::string(end) == "cancel")
            EXPECT_TRUE(host.Cancel(read));
        else
            Close();
        ASSERT_TRUE(read->WaitCompleted(HANG_MS)) << end;
        EXPECT_EQ(read->Status(), HR_ABORTED) << end;
        EXPECT_EQ(host.ManualQueue()->Count(), 0u) << end;
    }
}

// Reads still on their way into the read queue while the port closes: each one ends, parked
// before the close or refused after it, and none is left in the queue.
TEST_F(HrdTest, ReadsParkingWhileThePortClosesAreAllEnded)
{
    SetTimeouts(0, 0, 0);
    constexpr int rounds = 30;
    constexpr int readers = 4;
    for (int round = 0; round < rounds; ++round) {
        if (round > 0) {
            ASSERT_EQ(Open(), S_OK);
        }
        HostRequest* parked = host.Read(10);
        ASSERT_TRUE(WaitParked(1));
        std::vector<HostRequest*> reads = {parked};
        std::vector<std::function<void()>> calls;
        for (int i = 0; i < readers; ++i) {
            HostRequest* read = host.Undispatched(HostRequest::Kind::Read, 10);
            reads.push_back(read);
            calls.push_back([this, read] { queue->OnRead(host.DefaultQueue(), read, 10); });
        }
        CloseRacing(calls);
        for (HostRequest* read : reads) {
            ASSERT_TRUE(read->IsCompleted()) << "round " << round;
            EXPECT_EQ(read->Status(), HR_ABORTED) << "round " << round;
        }
        ASSERT_EQ(host.ManualQueue()->Count(), 0u) << "round " << round;
    }
    // The latest of them: its callback runs only once the close is over.
    HostRequest* late = host.Undispatched(HostRequest::Kind::Read, 10);
    queue->OnRead(host.DefaultQueue(), late, 10);
    ASSERT_TRUE(late->IsCompleted());
    EXPECT_EQ(late->Status(), HR_ABORTED);
    EXPECT_EQ(host.ManualQueue()->Count(), 0u);
}

// Reads that park while datagrams arrive: every byte reaches exactly one read, each read is
// completed once, and none is completed while cancelable.
TEST_F(HrdTest, ReadsParkingWhileDataArrivesLoseNothing)
{
    UseMode(1);
    SetTimeouts(0, 0, 0);
    constexpr int rounds = 60;
    std::vector<HostRequest*> reads;
    std::string sent;
    for (int round = 0; round < rounds; ++round) {
        reads.push_back(host.Read(3));
        const std::string bytes = {static_cast<char>('a' + round % 26), static_cast<char>('A' + round % 26),
                                   static_cast<char>('0' + round % 10)};
        sent += bytes;
        SendToPort(std::string("\0", 1) + bytes);
        if (round % 4 == 0)
            Sleep(1);
    }
    std::string received;
    EXPECT_TRUE(kvttest::WaitUntil([&] {
        received.clear();
        for (HostRequest* read : reads) {
            if (read->IsCompleted())
                received += Taken(read);
        }
        return received.size() >= sent.size();
    }, "every byte sent to reach a read"));
    EXPECT_EQ(received.size(), sent.size());
    std::string sortedSent = sent, sortedReceived = received;
    std::sort(sortedSent.begin(), sortedSent.end());
    std::sort(sortedReceived.begin(), sortedReceived.end());
    EXPECT_EQ(sortedReceived, sortedSent);
    for (HostRequest* read : reads) {
        ASSERT_TRUE(read->IsCompleted());
        EXPECT_EQ(read->Status(), S_OK);
    }
}

TEST_F(HrdTest, WritesLeaveWithTheirDumpAndCompleteATxemptyWait)
{
    const struct {
        int32_t mode;
        std::string bytes;
        const char* dump;
    } table[] = {
        {1, "ABC", "HRD WR: 41 42 43 [3]"},
        {4, "FA;\r", "HRD WR: 46 41 3B 0D [4]"},   // carriage returns stay under HRD
    };
    SetWaitMask(SERIAL_EV_TXEMPTY);
    for (const auto& row : table) {
        UseMode(row.mode);
        HostRequest* wait = Ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4, false, true);
        ASSERT_TRUE(WaitPending(wait));
        debugLines.Take();
        HostRequest* write = WriteDone(row.bytes);
        EXPECT_EQ(write->Status(), S_OK);
        EXPECT_EQ(write->Information(), row.bytes.size());
        const auto datagram = data.Next(HANG_MS);
        ASSERT_TRUE(datagram);
        EXPECT_EQ(*datagram, std::string(1, '\0') + row.bytes);
        EXPECT_TRUE(debugLines.WaitFor({row.dump})) << row.dump;
        ASSERT_TRUE(wait->IsCompleted());
        EXPECT_EQ(wait->OutputU32(), SERIAL_EV_TXEMPTY);
    }
    // A write without a buffer is refused as the request helpers refuse it.
    HostRequest* bare = host.Undispatched(HostRequest::Kind::Write, 0);
    queue->OnWrite(host.DefaultQueue(), bare, 4);
    EXPECT_EQ(bare->Status(), HR_INVALID_DATA);
    WriteDone("marker;");   // sent behind whatever the bare write might have sent
    EXPECT_EQ(data.Next(HANG_MS).value_or(""), std::string("\0marker;", 8));
}

// A port whose gateway never answered runs on the defaults with ControlID 0: HRD serves it.
class HrdWithoutSettingsTest : public PortTest {
protected:
    void SetUp() override
    {
        PortTest::SetUp();
        gateway.Silence();
        UseFastClock(100);
        ASSERT_EQ(Open(), S_OK);
        ASSERT_TRUE(queue->SettingsNeeded());
        ASSERT_EQ(queue->ControlId(), FAMILY_HRD);
    }
};

TEST_F(HrdWithoutSettingsTest, ReadsAndWritesAreHrds)
{
    debugLines.Take();
    SetTimeouts(0, 0, 2000);   // 20 ms on the fast clock
    HostRequest* read = ReadDone(10);
    EXPECT_EQ(read->Status(), HR_TIMEOUT);
    HostRequest* write = WriteDone("FA;");
    EXPECT_EQ(write->Status(), S_OK);
    const auto datagram = data.Next(HANG_MS);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(*datagram, std::string("\0FA;", 4));
    EXPECT_TRUE(debugLines.WaitFor({"HRD WR: 46 41 3B [3]"}));
}

}  // namespace
}  // namespace porttest
