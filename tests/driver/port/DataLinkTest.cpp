// The data link under receive errors and calls that wait: a polling read keeps the link on the
// errors the receive thread survives, a receive waiting in the socket layer holds up neither a
// send nor the close, whose socket closes only once that receive has returned, and a host-name
// look-up that takes long holds up neither a send nor the receive thread.
#include "FamilyFixture.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "ArrangedSockets.h"
#include "HandlerSlots.h"
#include "Wait.h"

namespace porttest {
namespace {

using namespace serial;
using umdfhost::HostRequest;

class DataLinkTest : public FamilyPortTest {
protected:
    void TearDown() override
    {
        sockets.Release();   // never leave a thread waiting behind a failed check
        FamilyPortTest::TearDown();
    }
    // Arranges the port's current data-link socket.
    SOCKET Arrange()
    {
        const SOCKET link = queue->DataLinkSocket();
        sockets.Arrange(link);
        return link;
    }

    SocketArrangement sockets;
};

// A receive error of a polling read (a datagram longer than any the gateway sends, a port
// unreachable report for an earlier send) is named in a debug line and keeps the link: the
// gateway's next datagram reaches the same read.
TEST_F(DataLinkTest, APollingReadKeepsTheLinkOnAReceiveError)
{
    const struct {
        const char* name;
        std::string before;   // sent ahead of the datagram the read is to get
        int injected;         // or a receive error made by the test
        int error;
    } table[] = {
        {"a datagram longer than the receive buffer", std::string("\0", 1) + std::string(1600, 'x'), 0, WSAEMSGSIZE},
        {"the gateway's port unreachable", "", WSAECONNRESET, WSAECONNRESET},
    };
    OpenAs(FAMILY_HRD);
    // The read's own total time-out; its data is waiting before it starts.
    SetTimeouts(0, 0, 20000);
    for (const auto& row : table) {
        const SOCKET link = Arrange();
        debugLines.Take();
        if (!row.before.empty())
            SendToPort(row.before);
        SendToPort(std::string("\0ok;", 4));
        sockets.FailNextReceive(row.injected);
        HostRequest* read = host.Read(10);
        ASSERT_TRUE(read->WaitCompleted(HANG_MS)) << row.name;
        EXPECT_EQ(read->Status(), S_OK) << row.name;
        EXPECT_EQ(Taken(read), "ok;") << row.name;
        EXPECT_EQ(queue->DataLinkSocket(), link) << row.name << ": the link stays open";
        EXPECT_FALSE(sockets.WasClosed(link)) << row.name;
        const std::string line = "HRD poll: socket error " + std::to_string(row.error);
        EXPECT_EQ(debugLines.Count(line), 1) << row.name;
        udpSocketApi = &realUdpSocketApi;
    }
}

// A hard send error whose new connect fails leaves the data link closed: the next write connects
// it again and its frame goes out.
TEST_F(DataLinkTest, AWriteConnectsALinkThatAFailedReconnectLeftClosed)
{
    OpenAs(FAMILY_DEFAULT);
    Arrange();
    sockets.FailSend(1, WSAENETRESET);
    sockets.FailConnects(1);
    WriteDone("lost");
    EXPECT_FALSE(sockets.SendFailurePending());
    EXPECT_EQ(sockets.ConnectsLeftToFail(), 0);
    ASSERT_EQ(queue->DataLinkSocket(), INVALID_SOCKET);

    udpSocketApi = &realUdpSocketApi;
    WriteDone("FA;");
    // The new link claims the box's data first, from its own socket, then the frame follows.
    EXPECT_EQ(data.Next(HANG_MS).value_or("(none)"), "") << "the new link was not announced";
    EXPECT_EQ(data.Next(HANG_MS), std::string("\0FA;", 4));
    EXPECT_NE(queue->DataLinkSocket(), INVALID_SOCKET);
    EXPECT_EQ(ntohs(data.LastSender().sin_port), BoundPort(queue->DataLinkSocket()));
}

// Every data link the driver makes claims the box's data at once with an empty datagram from its
// socket, whichever request makes it again after a hard send error left it closed.
TEST_F(DataLinkTest, ALinkMadeAgainIsAnnouncedWhicheverRequestMakesIt)
{
    const struct {
        const char* name;
        std::function<void()> make;
    } table[] = {
        {"a read", [this] { EXPECT_EQ(ReadDone(10)->Status(), S_OK); }},
        {"the receive thread's start", [this] { SetBaudRate(9600); }},
    };
    OpenAs(FAMILY_DEFAULT);
    for (const auto& row : table) {
        Arrange();
        sockets.FailSend(1, WSAENETRESET);
        sockets.FailConnects(1);
        WriteDone("lost");
        ASSERT_EQ(queue->DataLinkSocket(), INVALID_SOCKET) << row.name;
        udpSocketApi = &realUdpSocketApi;

        row.make();
        ASSERT_NE(queue->DataLinkSocket(), INVALID_SOCKET) << row.name;
        EXPECT_EQ(data.Next(HANG_MS).value_or("(none)"), "") << row.name << ": the new link was not announced";
        EXPECT_EQ(ntohs(data.LastSender().sin_port), BoundPort(queue->DataLinkSocket())) << row.name;
    }
}

// The receive thread waits inside its receive: a write's frame still goes out, and the write
// completes.
TEST_F(DataLinkTest, AReceiveThatWaitsDoesNotHoldUpASend)
{
    OpenAs(FAMILY_DEFAULT);
    Arrange();
    sockets.HoldNextReceive();
    SetBaudRate(9600);   // starts the receive thread
    ASSERT_TRUE(sockets.WaitReceiveHeld());

    HostRequest* write = host.Write({'F', 'A', ';'});
    EXPECT_TRUE(kvttest::WaitUntil([&] { return write->IsCompleted(); }, "the write to complete"));
    EXPECT_EQ(write->Status(), S_OK);
    const auto frame = data.Next(HANG_MS);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(*frame, std::string("\0FA;", 4));
    EXPECT_TRUE(sockets.ReceiveHeld()) << "the receive still waits";
    sockets.Release();
}

// A host-name look-up for the data link that takes long holds up neither a send nor the receive
// thread. Here a read that connects the closed link waits in its look-up: a write meanwhile
// connects the link itself and sends, and the receive thread stores what then arrives.
TEST_F(DataLinkTest, ALookUpInProgressHoldsUpNeitherASendNorTheReceiveThread)
{
    OpenAs(FAMILY_DEFAULT);
    SetBaudRate(9600);   // starts the receive thread
    // A hard send error whose new connect fails leaves the link closed.
    Arrange();
    sockets.FailSend(1, WSAENETRESET);
    sockets.FailConnects(1);
    WriteDone("lost");
    ASSERT_EQ(queue->DataLinkSocket(), INVALID_SOCKET);

    sockets.HoldNextLookUp();
    HostRequest* read = host.Read(10);
    ASSERT_TRUE(sockets.WaitLookUpHeld());
    HostRequest* write = host.Write({'F', 'A', ';'});
    ASSERT_TRUE(kvttest::WaitUntil([&] { return write->IsCompleted(); }, "the write to complete"));
    EXPECT_EQ(write->Status(), S_OK);
    EXPECT_EQ(data.Next(HANG_MS).value_or("(none)"), "") << "the write's new link was not announced";
    EXPECT_EQ(data.Next(HANG_MS).value_or(""), std::string("\0FA;", 4));
    SendToPort(std::string("\0ok;", 4));
    EXPECT_TRUE(WaitRing(3));
    EXPECT_TRUE(sockets.LookUpHeld()) << "the look-up still waits";

    sockets.Release();
    ASSERT_TRUE(read->WaitCompleted(HANG_MS));
    EXPECT_EQ(read->Status(), S_OK);
    EXPECT_EQ(Taken(read), "ok;");
}

// A write whose send failed hard connects a new link; while the look-up for it takes long, the
// receive thread goes on storing what arrives on the link still in place.
TEST_F(DataLinkTest, ALookUpForANewLinkHoldsUpNoReceive)
{
    OpenAs(FAMILY_DEFAULT);
    SetBaudRate(9600);   // starts the receive thread
    const SOCKET link = Arrange();
    sockets.HoldNextLookUp();
    sockets.FailSend(1, WSAECONNRESET);
    HostRequest* write = host.Write({'F', 'A', ';'});
    ASSERT_TRUE(sockets.WaitLookUpHeld());
    SendToLink(link, std::string("\0ok;", 4));
    EXPECT_TRUE(WaitRing(3));
    EXPECT_TRUE(sockets.LookUpHeld()) << "the look-up still waits";

    sockets.Release();
    ASSERT_TRUE(write->WaitCompleted(HANG_MS));
    EXPECT_EQ(write->Status(), HR_ABORTED);   // its one frame did not go
    ASSERT_TRUE(host.WaitCallbacksReturned(HANG_MS));
    EXPECT_NE(queue->DataLinkSocket(), link);
    EXPECT_NE(queue->DataLinkSocket(), INVALID_SOCKET);
}

// A polling read waits inside its receive: the close ends and takes the link away meanwhile, the
// socket stays open until that receive has returned, and the read then ends with the close.
TEST_F(DataLinkTest, ACloseEndsWhileAPollWaitsInItsReceiveAndTheSocketOutlivesThatReceive)
{
    OpenAs(FAMILY_HRD);
    SetTimeouts(0, 0, 60000);
    const SOCKET link = Arrange();
    sockets.HoldNextReceive();
    HostRequest* read = host.Read(10);
    ASSERT_TRUE(sockets.WaitReceiveHeld());

    std::atomic<bool> closed{false};
    std::thread closer([&] {
        queue->doCleanUp();
        closed = true;
    });
    const bool closeEnded = kvttest::WaitUntil([&] { return closed.load(); }, "the close to end");
    EXPECT_TRUE(closeEnded);
    EXPECT_EQ(queue->DataLinkSocket(), INVALID_SOCKET);
    EXPECT_FALSE(sockets.WasClosed(link)) << "the socket was closed under the receive";
    sockets.Release();
    closer.join();
    open = false;

    ASSERT_TRUE(read->WaitCompleted(HANG_MS));
    EXPECT_EQ(read->Status(), HR_ABORTED);
    EXPECT_TRUE(kvttest::WaitUntil([&] { return sockets.WasClosed(link); }, "the socket to close after the receive"));
    host.FileCleanup([] {});
}

}  // namespace
}  // namespace porttest
