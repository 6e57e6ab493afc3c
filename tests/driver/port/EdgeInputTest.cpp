// Input at the port's edges: a message longer than the receive ring holds, a write under a Mode that
// has no frames, and the timer resolution an open port holds.
#include <algorithm>
#include <cstring>

#include "PortFixture.h"
#include "Wait.h"

#include <mmsystem.h>

namespace porttest {
namespace {

using namespace serial;
using umdfhost::HostRequest;

class EdgeInputTest : public PortTest {
protected:
    SERIAL_STATUS CommStatus()
    {
        HostRequest* request = IoctlDone(IOCTL_SERIAL_GET_COMMSTATUS, {}, sizeof(SERIAL_STATUS), false, true);
        SERIAL_STATUS status = {};
        EXPECT_EQ(request->Status(), S_OK);
        const std::vector<uint8_t> out = request->Output();
        EXPECT_GE(out.size(), sizeof status);
        std::memcpy(&status, out.data(), std::min(out.size(), sizeof status));
        return status;
    }

    // A Mode 4 message of `data` bytes and its ";".
    static std::string Message(size_t data)
    {
        std::string message;
        for (size_t i = 0; i < data; ++i)
            message.push_back(static_cast<char>('A' + i % 26));
        return message + ";";
    }
};

TEST_F(EdgeInputTest, DataBeyondTheRingIsReportedOnceByTheStatusAndNamedInADebugLine)
{
    ASSERT_EQ(Open(), S_OK);   // ControlID 3 (DEFAULT), Mode 4: ";" ends a message
    SetBaudRate(9600);
    ASSERT_TRUE(kvttest::WaitUntil([&] { return queue->RxThreadRunning(); }, "the receive thread"));
    const struct {
        size_t data;          // bytes before the ";"
        uint32_t errors;      // of the first status after it
        const char* line;     // the debug line naming the drop, or null
    } table[] = {
        {1022, 0, nullptr},   // 1023 bytes: fills the ring exactly
        {1399, SERIAL_ERROR_QUEUEOVERRUN, "Ring buffer full: 377 of 1400 received bytes dropped"},
    };
    for (const auto& row : table) {
        const std::string message = Message(row.data);
        const size_t kept = std::min<size_t>(message.size(), 1023);
        debugLines.Take();
        SendToPort(std::string(1, '\0') + message);
        ASSERT_TRUE(kvttest::WaitUntil([&] { return queue->ring.DataCount() >= kept; }, "the message in the ring"));

        const SERIAL_STATUS first = CommStatus();
        EXPECT_EQ(first.Errors, row.errors) << row.data;
        EXPECT_EQ(first.AmountInInQueue, kept) << row.data;
        // Reported once: the status that read it cleared it.
        EXPECT_EQ(CommStatus().Errors, 0u) << row.data;

        HostRequest* read = ReadDone(2000);
        ASSERT_EQ(read->Status(), S_OK);
        ASSERT_EQ(read->Information(), kept) << row.data;
        const std::vector<uint8_t> out = read->Output();
        EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(kept)), message.substr(0, kept));

        // The receive thread names a drop after it has filled the ring, so the line may still be
        // on its way. The thread stores the next datagram, and dumps it, only once it is through
        // with this one: after that dump every line of this message has been sent.
        SendToPort(std::string("\0" "marker;", 8));
        ASSERT_TRUE(debugLines.WaitFor({"-> written to ringbuffer: 6D 61 72 6B 65 72 3B [7]"})) << row.data;
        const std::vector<std::string> lines = debugLines.Take();
        queue->ring.Clear();
        const auto named = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("Ring buffer full") != std::string::npos;
        });
        if (row.line != nullptr) {
            EXPECT_EQ(named, 1) << row.data;
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find(row.line) != std::string::npos;
            })) << row.data;
        } else {
            EXPECT_EQ(named, 0) << row.data;
        }
    }
}

TEST_F(EdgeInputTest, AnOverrunIsKeptUntilReadAndNotCarriedIntoTheNextOpen)
{
    ASSERT_EQ(Open(), S_OK);
    SetBaudRate(9600);
    ASSERT_TRUE(kvttest::WaitUntil([&] { return queue->RxThreadRunning(); }, "the receive thread"));
    SendToPort(std::string(1, '\0') + Message(1399));
    ASSERT_TRUE(kvttest::WaitUntil([&] { return queue->ring.DataCount() == 1023; }, "the ring full"));
    // Later data that fits does not hide it.
    ASSERT_EQ(ReadDone(100)->Information(), 100u);
    SendToPort(std::string(1, '\0') + Message(9));
    ASSERT_TRUE(kvttest::WaitUntil([&] { return queue->ring.DataCount() == 933; }, "the short message"));
    EXPECT_EQ(CommStatus().Errors, SERIAL_ERROR_QUEUEOVERRUN);

    SendToPort(std::string(1, '\0') + Message(1399));
    ASSERT_TRUE(kvttest::WaitUntil([&] { return queue->ring.DataCount() == 1023; }, "the ring full again"));
    Close();
    ASSERT_EQ(Open(), S_OK);
    EXPECT_EQ(CommStatus().Errors, 0u);
}

TEST_F(EdgeInputTest, AWriteUnderAModeWithoutFramesFailsInEveryFamily)
{
    // ControlID: 0 HRD, 1 arcp_480, 2 icom_rs_ba1, 3 DEFAULT, 4 PCC.
    for (int32_t controlId : {0, 1, 2, 3, 4}) {
        gateway.AnswerWith(Settings(controlId, 0));
        ASSERT_EQ(Open(), S_OK) << controlId;
        ASSERT_EQ(queue->Mode(), 0);
        debugLines.Take();
        HostRequest* write = WriteDone("FA;");
        EXPECT_EQ(write->Status(), HR_ABORTED) << controlId;
        EXPECT_EQ(write->Information(), 0u) << controlId;
        EXPECT_TRUE(debugLines.WaitFor({"ProcessWriteBytes: Unknown mode 0"})) << controlId;
        EXPECT_TRUE(debugLines.WaitFor({"Write of 3 bytes failed: nothing sent"})) << controlId;
        // Nothing to send is no failure.
        HostRequest* empty = WriteDone("");
        EXPECT_EQ(empty->Status(), S_OK) << controlId;
        EXPECT_EQ(empty->Information(), 0u) << controlId;
        Close();
    }
}

// ---- timer resolution ----

std::atomic<int> begun{0}, ended{0}, otherPeriods{0};
std::atomic<unsigned> beginResult{TIMERR_NOERROR};

unsigned CountBegin(unsigned milliseconds)
{
    ++begun;
    otherPeriods += milliseconds != 1;
    return beginResult.load();
}

unsigned CountEnd(unsigned milliseconds)
{
    ++ended;
    otherPeriods += milliseconds != 1;
    return 0;
}

const TimerResolution countingResolution = {CountBegin, CountEnd};

int WSAAPI RefuseDataConnect(SOCKET s, const sockaddr* address, int length)
{
    if (ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port) == ComDataPort(PortTest::COM))
        return SOCKET_ERROR;
    return realUdpSocketApi.connect(s, address, length);
}

class TimerResolutionTest : public PortTest {
protected:
    void SetUp() override
    {
        begun = ended = otherPeriods = 0;
        beginResult = TIMERR_NOERROR;
        timerResolution = &countingResolution;
        PortTest::SetUp();
    }
    void TearDown() override
    {
        PortTest::TearDown();
        timerResolution = &realTimerResolution;
    }
};

TEST_F(TimerResolutionTest, AnOpenPortHolds1MsAndEveryPathGivesItBack)
{
    ASSERT_EQ(Open(), S_OK);
    EXPECT_EQ(begun.load(), 1);
    EXPECT_EQ(ended.load(), 0);
    // A refused second open changes nothing.
    EXPECT_EQ(Open(), HR_ABORTED);
    EXPECT_EQ(begun.load(), 1);
    Close();
    EXPECT_EQ(ended.load(), 1);
    // A second close gives nothing back twice.
    queue->doCleanUp();
    EXPECT_EQ(ended.load(), 1);

    // An open that fails for want of a data link is undone, the resolution with it.
    UdpSocketApi refusing = realUdpSocketApi;
    refusing.connect = RefuseDataConnect;
    udpSocketApi = &refusing;
    EXPECT_EQ(Open(), HR_ABORTED);
    udpSocketApi = &realUdpSocketApi;
    EXPECT_EQ(begun.load(), 2);
    EXPECT_EQ(ended.load(), 2);

    // A port released while open gives it back with its queue.
    ASSERT_EQ(Open(), S_OK);
    EXPECT_EQ(begun.load(), 3);
    open = false;
    queue->Release();
    queue = nullptr;
    EXPECT_EQ(ended.load(), 3);
    EXPECT_EQ(otherPeriods.load(), 0);
}

// Only a begin the system granted is ended: ending one it refused would take back what another
// program asked for.
TEST_F(TimerResolutionTest, ARefusedBeginIsNotEndedAndTheNextOpenAsksAgain)
{
    const struct {
        unsigned result;
        int ends;   // at the close
    } table[] = {{TIMERR_NOCANDO, 0}, {TIMERR_NOERROR, 1}, {TIMERR_NOCANDO, 0}};
    for (const auto& row : table) {
        beginResult = row.result;
        const int begunBefore = begun.load();
        const int endedBefore = ended.load();
        ASSERT_EQ(Open(), S_OK) << row.result;
        EXPECT_EQ(begun.load(), begunBefore + 1) << row.result;
        Close();
        EXPECT_EQ(ended.load(), endedBefore + row.ends) << row.result;
    }
    EXPECT_EQ(otherPeriods.load(), 0);
}

}  // namespace
}  // namespace porttest
