// The receive path: the receive thread (its framing by each Mode's stop character is in
// FramedFamiliesTest), waits completed by data, reads, and a port that keeps receiving after reopen,
// cancel and a hard socket error.
#include "PortFixture.h"

#include <algorithm>

namespace porttest {
namespace {

using namespace serial;
using umdfhost::HostRequest;

class ReceiveTest : public PortTest {
protected:
    void SetUp() override
    {
        PortTest::SetUp();
        ASSERT_EQ(Open(), S_OK);
    }
    std::string Read(size_t length)
    {
        HostRequest* read = ReadDone(length);
        EXPECT_EQ(read->Status(), S_OK);
        const std::vector<uint8_t> out = read->Output();
        return std::string(out.begin(), out.begin() + read->Information());
    }
};

TEST_F(ReceiveTest, TheReceiveThreadStartsOnce)
{
    // Baud-rate settings at once on parallel callbacks: one claims the start.
    std::vector<HostRequest*> settings;
    for (int i = 0; i < 8; ++i)
        settings.push_back(Ioctl(IOCTL_SERIAL_SET_BAUD_RATE, U32(9600), 0));
    for (HostRequest* request : settings)
        ASSERT_TRUE(request->WaitCompleted(HANG_MS));
    ASSERT_TRUE(host.WaitCallbacksReturned(HANG_MS));
    SetBaudRate(19200);
    ASSERT_TRUE(debugLines.WaitFor({"--- RX THREAD STARTED ---"}));
    EXPECT_TRUE(queue->RxThreadRunning());
    SERIAL_TIMEOUTS zeroTotals = {0xFFFFFFFF, 0, 0, 0, 0};
    std::vector<uint8_t> input(20);
    memcpy(input.data(), &zeroTotals, 20);
    EXPECT_EQ(IoctlDone(IOCTL_SERIAL_SET_TIMEOUTS, input, 0)->Status(), S_OK);
    EXPECT_TRUE(debugLines.WaitFor({"RX THREAD aleady running"}));
    // The starts log their lines before their requests complete; the thread logs its own first
    // line once it runs, which on a loaded machine can come after all of them.
    EXPECT_TRUE(debugLines.WaitFor({"rxThread starting"}));
    EXPECT_EQ(debugLines.Count("--- RX THREAD STARTED ---"), 1);
    EXPECT_EQ(debugLines.Count("rxThread starting"), 1);
}

TEST_F(ReceiveTest, DataCompletesAPendingWaitWithRxflag)
{
    UseMode(2);
    SetBaudRate(9600);
    struct Case { uint32_t mask; uint32_t events; };
    for (const Case& c : {Case{SERIAL_EV_RXCHAR, SERIAL_EV_RXFLAG | SERIAL_EV_RXCHAR},
                          Case{SERIAL_EV_RXFLAG, SERIAL_EV_RXFLAG}}) {
        queue->ring.Clear();
        ASSERT_EQ(IoctlDone(IOCTL_SERIAL_SET_WAIT_MASK, U32(c.mask), 0)->Status(), S_OK);
        HostRequest* wait = Ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4, false, true);
        ASSERT_TRUE(WaitPending(wait));
        SendToPort(std::string("\x00\xFE\x94\x0E\x00\xFD", 6));
        ASSERT_TRUE(wait->WaitCompleted(HANG_MS));
        EXPECT_EQ(wait->Status(), S_OK);
        EXPECT_EQ(wait->OutputU32(), c.events);
    }
}

// A read on an empty ring: EmptyRingReadTest.
TEST_F(ReceiveTest, ReadsTakeWhatTheRingHolds)
{
    UseMode(4);
    SetBaudRate(9600);
    SendToPort(std::string("\x00" "012345678;", 11));
    ASSERT_TRUE(WaitRing(10));
    EXPECT_EQ(Read(4), "0123");
    EXPECT_EQ(queue->ring.DataCount(), 6u);
    EXPECT_EQ(Read(100), "45678;");
}

TEST_F(ReceiveTest, DataStillArrivesAfterACancelledWaitAndAfterReopen)
{
    UseMode(4);
    SetBaudRate(9600);
    ASSERT_EQ(IoctlDone(IOCTL_SERIAL_SET_WAIT_MASK, U32(SERIAL_EV_RXCHAR), 0)->Status(), S_OK);
    HostRequest* wait = Ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4, false, true);
    ASSERT_TRUE(WaitPending(wait));
    ASSERT_TRUE(host.Cancel(wait));
    EXPECT_EQ(wait->Status(), HR_ABORTED);
    SendToPort(std::string("\x00" "after cancel;", 14));
    ASSERT_TRUE(WaitRing(13));
    EXPECT_EQ(Read(100), "after cancel;");

    Close();
    EXPECT_FALSE(queue->RxThreadRunning());
    ASSERT_EQ(Open(), S_OK);
    SetBaudRate(9600);   // a baud rate alone starts it again
    EXPECT_TRUE(queue->RxThreadRunning());
    SendToPort(std::string("\x00" "after reopen;", 14));
    ASSERT_TRUE(WaitRing(13));
    EXPECT_EQ(Read(100), "after reopen;");
    // Both starts printed their line before their setting completed: every line is in once taken.
    const std::vector<std::string> lines = debugLines.Take();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("--- RX THREAD STARTED ---") != std::string::npos; }),
              2);
}

// Baud-rate settings still being handled while the port closes: whichever comes first, no receive
// thread outlives the close.
TEST_F(ReceiveTest, ACloseRacingBaudRateSettingsLeavesNoReceiveThread)
{
    constexpr int rounds = 40;
    constexpr int setters = 6;
    for (int round = 0; round < rounds; ++round) {
        if (round > 0) {
            ASSERT_EQ(Open(), S_OK);
        }
        std::vector<std::function<void()>> calls;
        for (int i = 0; i < setters; ++i) {
            HostRequest* request = host.Undispatched(HostRequest::Kind::DeviceIoControl, 0, U32(9600));
            calls.push_back([this, request] {
                queue->OnDeviceIoControl(host.DefaultQueue(), request, IOCTL_SERIAL_SET_BAUD_RATE, 4, 0);
            });
        }
        CloseRacing(calls);
        ASSERT_FALSE(queue->RxThreadRunning()) << "a receive thread runs after the close of round " << round;
    }
    // The latest of them, and a time-out setting with zero read totals: their callbacks run only
    // once the close is over, as requests on a closed port.
    const SERIAL_TIMEOUTS zeroTotals = {0xFFFFFFFF, 0, 0, 0, 0};
    std::vector<uint8_t> timeouts(sizeof zeroTotals);
    memcpy(timeouts.data(), &zeroTotals, sizeof zeroTotals);
    const struct {
        uint32_t code;
        std::vector<uint8_t> input;
    } late[] = {{IOCTL_SERIAL_SET_BAUD_RATE, U32(9600)}, {IOCTL_SERIAL_SET_TIMEOUTS, timeouts}};
    for (const auto& call : late) {
        HostRequest* request = host.Undispatched(HostRequest::Kind::DeviceIoControl, 0, call.input);
        queue->OnDeviceIoControl(host.DefaultQueue(), request, call.code, call.input.size(), 0);
        EXPECT_EQ(request->Status(), HR_ABORTED) << std::hex << call.code;
        EXPECT_FALSE(queue->RxThreadRunning()) << std::hex << call.code;
    }
    // The port still starts its thread at the next open.
    ASSERT_EQ(Open(), S_OK);
    SetBaudRate(9600);
    EXPECT_TRUE(queue->RxThreadRunning());
}

SOCKET failingSocket = INVALID_SOCKET;
std::atomic<int> forcedErrors{0};

int WSAAPI SendFailingOnce(SOCKET s, const char* buffer, int length, int flags)
{
    if (s == failingSocket && forcedErrors.exchange(0) > 0) {
        WSASetLastError(WSAECONNRESET);
        return SOCKET_ERROR;
    }
    return realUdpSocketApi.send(s, buffer, length, flags);
}

int WSAAPI LastErrorOfTheSeam()
{
    return WSAGetLastError();
}

TEST_F(ReceiveTest, AfterAHardSocketErrorTheThreadReadsTheNewSocketAndLeavesTheSettingsLinkAlone)
{
    // An open that got no settings: the baud-rate setting asks again while the thread runs.
    Close();
    gateway.Silence();
    UseFastClock(100);
    ASSERT_EQ(Open(), S_OK);
    UseRealClock();
    ASSERT_TRUE(queue->SettingsNeeded());
    gateway.AnswerWith(Settings(3, 2));
    SetBaudRate(9600);
    EXPECT_TRUE(queue->RxThreadRunning());
    EXPECT_FALSE(queue->SettingsNeeded());   // the reply reached the settings link, not the thread
    EXPECT_EQ(queue->Mode(), 2);

    UdpSocketApi failing = realUdpSocketApi;
    failing.send = SendFailingOnce;
    failing.WSAGetLastError = LastErrorOfTheSeam;
    failingSocket = queue->DataLinkSocket();
    forcedErrors = 1;
    udpSocketApi = &failing;
    WriteDone("lost");   // the hard error closes the link and connects it again
    udpSocketApi = &realUdpSocketApi;
    EXPECT_EQ(forcedErrors.load(), 0);
    EXPECT_NE(queue->DataLinkSocket(), INVALID_SOCKET);

    SendToPort(std::string("\x00\xFE\x01\xFD", 4));
    ASSERT_TRUE(WaitRing(3));
    EXPECT_EQ(Read(10), std::string("\xFE\x01\xFD", 3));
}

}  // namespace
}  // namespace porttest
