// The checks that exist because a close, and the next open, may come at that very moment, each
// with the close landed exactly there through a seam: a receive held or a send refused by the
// socket layer, a pause of the driver's clock, the request's own framework call. Each case fails
// when its check is gone.
#include "FamilyFixture.h"
#include "SteppedRequest.h"

#include <functional>
#include <string>

#include "ArrangedSockets.h"
#include "HandlerSlots.h"

namespace porttest {
namespace {

using namespace serial;
using umdfhost::HostRequest;

class CloseRaceTest : public FamilyPortTest {
protected:
    void TearDown() override
    {
        sockets.Release();   // never leave a thread held behind a failed check
        FamilyPortTest::TearDown();
    }
    // The close as the framework's file clean-up runs it, at the moment the test chose; the test
    // has the host check what the driver holds once the callbacks have returned.
    void CloseHere()
    {
        queue->doCleanUp();
        open = false;
    }
    // Waits until a datagram sent to the socket is there for its next receive.
    static testing::AssertionResult WaitDatagramWaiting(SOCKET socket)
    {
        return kvttest::WaitUntil(
            [socket] {
                u_long waiting = 0;
                return realUdpSocketApi.ioctlsocket(socket, FIONREAD, &waiting) == 0 && waiting != 0;
            },
            "the datagram to wait on the link");
    }

    SocketArrangement sockets;
};

// A polling read held inside its receive while its open closes and the next one opens: when the
// receive goes on, the read ends with its open, and nothing crosses between the two opens, whether
// the receive brings a datagram of the old open (the check after the receive) or finds the next
// open's bytes in the ring (the check where the read takes ring bytes).
TEST_F(CloseRaceTest, APollingReadHeldAcrossACloseAndReopenEndsWithItsOpen)
{
    const struct {
        const char* name;
        std::string oldDatagram;   // waiting on the old open's link when the receive goes on
        std::string newBytes;      // stored meanwhile by the next open's receive thread
    } table[] = {
        {"a datagram of the old open", std::string("\0old;", 5), ""},
        {"the next open's bytes in the ring", "", "new;"},
    };
    OpenAs(FAMILY_HRD);
    for (const auto& row : table) {
        SetTimeouts(0, 0, 60000);   // a read on an empty ring polls; no receive thread runs
        const SOCKET link = queue->DataLinkSocket();
        sockets.Arrange(link);
        if (!row.oldDatagram.empty()) {
            SendToPort(row.oldDatagram);
            ASSERT_TRUE(WaitDatagramWaiting(link)) << row.name;
        }
        sockets.HoldNextReceive();
        HostRequest* old = host.Read(2);
        ASSERT_TRUE(sockets.WaitReceiveHeld()) << row.name;

        CloseHere();
        ASSERT_EQ(Open(), S_OK) << row.name;
        PutInRing(row.newBytes);
        sockets.Release();

        ASSERT_TRUE(old->WaitCompleted(HANG_MS)) << row.name;
        EXPECT_EQ(old->Status(), HR_ABORTED) << row.name;
        EXPECT_EQ(Taken(old), "") << row.name;
        ASSERT_TRUE(host.WaitCallbacksReturned(HANG_MS));
        EXPECT_EQ(TakeRing(), row.newBytes) << row.name << ": the next open's ring";
    }
}

// A clock whose first pause on one thread runs a step of the test first: for the close, the first
// pause of its wait for the receive thread to stop, after it has marked its start.
std::function<void()> pauseStep;
std::atomic<DWORD> pausingThread{0};

void SteppingSleepMs(uint32_t milliseconds)
{
    if (GetCurrentThreadId() == pausingThread.load() && pauseStep) {
        const std::function<void()> step = std::move(pauseStep);
        pauseStep = nullptr;
        step();
    }
    realDriverClock.SleepMs(milliseconds);
}

const DriverClock steppingClock = {realDriverClock.NowMs, SteppingSleepMs};

// A read that arrives while the close runs, its data link still open with a datagram waiting: it
// is refused, not served from the link the close is taking away.
TEST_F(CloseRaceTest, AReadArrivingWhileTheCloseRunsIsRefused)
{
    OpenAs(FAMILY_HRD);
    SetTimeouts(0, 0, 60000);
    // The receive thread waits in its receive, so the close pauses while it stops the thread.
    const SOCKET link = queue->DataLinkSocket();
    sockets.Arrange(link);
    sockets.HoldNextReceive();
    SetBaudRate(9600);
    ASSERT_TRUE(sockets.WaitReceiveHeld());
    SendToPort(std::string("\0FA;", 4));
    ASSERT_TRUE(WaitDatagramWaiting(link));

    HostRequest* late = nullptr;
    pausingThread = GetCurrentThreadId();
    pauseStep = [&] {
        late = host.Read(10);
        late->WaitCompleted(HANG_MS);
        sockets.Release();
    };
    driverClock = &steppingClock;
    CloseHere();
    ASSERT_NE(late, nullptr) << "the close never paused";
    EXPECT_TRUE(late->IsCompleted());
    EXPECT_EQ(late->Status(), HR_ABORTED);
    EXPECT_EQ(Taken(late), "");
    host.FileCleanup([] {});
}

// A read that found no close begun, and reaches the read queue only after the whole close, which
// ended the reads parked before it: it is refused, not parked for no one to end.
TEST_F(CloseRaceTest, AReadReachingTheReadQueueAfterTheCloseIsRefused)
{
    OpenAs(FAMILY_HRD);
    SetTimeouts(0, 0, 0);   // a read on an empty ring parks
    HostRequest* read = host.Undispatched(HostRequest::Kind::Read, 10);
    SteppedRequest stepped(read, [this] { CloseHere(); });
    queue->OnRead(host.DefaultQueue(), &stepped, 10);
    EXPECT_TRUE(read->IsCompleted()) << "the read was parked after the close";
    EXPECT_EQ(read->Status(), HR_ABORTED);
    EXPECT_EQ(host.ManualQueue()->Count(), 0u);
    host.FileCleanup([] {});
}

// A write whose send the socket refused, with the close landed while it looks the gateway up for a
// new link: the link is not made again for the closed port.
TEST_F(CloseRaceTest, ASendRefusedAsTheCloseLandsMakesNoLinkAfterIt)
{
    OpenAs(FAMILY_DEFAULT);
    sockets.Arrange(queue->DataLinkSocket());
    sockets.FailSend(1, WSAECONNRESET);
    sockets.HoldNextLookUp();
    HostRequest* write = host.Write({'F', 'A', ';'});
    ASSERT_TRUE(sockets.WaitLookUpHeld());
    CloseHere();
    sockets.Release();
    ASSERT_TRUE(write->WaitCompleted(HANG_MS));
    EXPECT_FALSE(sockets.SendFailurePending());
    EXPECT_EQ(write->Status(), HR_ABORTED);
    ASSERT_TRUE(host.WaitCallbacksReturned(HANG_MS));
    EXPECT_EQ(queue->DataLinkSocket(), INVALID_SOCKET) << "a data link was made after the close";
    host.FileCleanup([] {});
}

// A receive thread held in its receive past the close's wait for it to stop: the next open starts
// a thread of its own all the same, and what the late one then receives on the last open's link
// is not stored in the next open's ring.
TEST_F(CloseRaceTest, TheNextOpenHasItsReceiveThreadWhenTheLastOneEndsLate)
{
    OpenAs(FAMILY_DEFAULT);
    const SOCKET old = queue->DataLinkSocket();
    sockets.Arrange(old);
    sockets.HoldNextReceive();
    SetBaudRate(9600);
    ASSERT_TRUE(sockets.WaitReceiveHeld());
    UseSteppedClock();   // the close's 2 s wait for the thread passes at once
    CloseHere();
    UseRealClock();
    ASSERT_TRUE(sockets.ReceiveHeld());

    ASSERT_EQ(Open(), S_OK);
    SetBaudRate(9600);
    SendToPort(std::string("\0new;", 5));
    EXPECT_TRUE(WaitRing(4)) << "the next open has no receive thread";

    SendToLink(old, std::string("\0old;", 5));
    ASSERT_TRUE(WaitDatagramWaiting(old));
    sockets.Release();
    EXPECT_TRUE(debugLines.WaitFor({"RxdThread: a datagram of an ended open dropped"}));
    EXPECT_EQ(TakeRing(), "new;");

    // The next open's thread goes on after the late one has ended.
    SendToPort(std::string("\0two;", 5));
    EXPECT_TRUE(WaitRing(4));
    EXPECT_EQ(TakeRing(), "two;");
    EXPECT_TRUE(queue->RxThreadRunning());
}

}  // namespace
}  // namespace porttest
