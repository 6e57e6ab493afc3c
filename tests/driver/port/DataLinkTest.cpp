// The data link under receive errors and receives that wait: a polling read keeps the link on the
// errors the receive thread survives, and a receive waiting in the socket layer holds up neither a
// send nor the close, whose socket closes only once that receive has returned.
#include "FamilyFixture.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HandlerSlots.h"
#include "Wait.h"

namespace porttest {
namespace {

using namespace serial;
using umdfhost::HostRequest;

// The socket calls of the driver as the test arranges them for one socket: its next receive
// fails with a given error, or waits until released; every close is recorded.
std::atomic<SOCKET> target{INVALID_SOCKET};
std::atomic<int> failNextWith{0};
std::atomic<bool> blockNext{false};
std::atomic<bool> blocked{false};
std::atomic<int> failSendWith{0};
std::atomic<int> failConnects{0};
HANDLE unblock = nullptr;
std::mutex closedLock;
std::vector<SOCKET> closedSockets;

int WSAAPI ArrangedRecvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* fromLength)
{
    if (s == target.load()) {
        if (const int error = failNextWith.exchange(0); error != 0) {
            WSASetLastError(error);
            return SOCKET_ERROR;
        }
        if (blockNext.exchange(false)) {
            blocked = true;
            WaitForSingleObject(unblock, static_cast<DWORD>(kvttest::HANG_BOUND.count()));
            blocked = false;
        }
    }
    return realUdpSocketApi.recvfrom(s, buffer, length, flags, from, fromLength);
}

int WSAAPI ArrangedSend(SOCKET s, const char* buffer, int length, int flags)
{
    if (s == target.load()) {
        if (const int error = failSendWith.exchange(0); error != 0) {
            WSASetLastError(error);
            return SOCKET_ERROR;
        }
    }
    return realUdpSocketApi.send(s, buffer, length, flags);
}

int WSAAPI ArrangedConnect(SOCKET s, const sockaddr* address, int length)
{
    if (failConnects.load() > 0) {
        --failConnects;
        WSASetLastError(WSAENETUNREACH);
        return SOCKET_ERROR;
    }
    return realUdpSocketApi.connect(s, address, length);
}

int WSAAPI RecordedClosesocket(SOCKET s)
{
    {
        std::lock_guard<std::mutex> guard(closedLock);
        closedSockets.push_back(s);
    }
    return realUdpSocketApi.closesocket(s);
}

bool WasClosed(SOCKET s)
{
    std::lock_guard<std::mutex> guard(closedLock);
    return std::find(closedSockets.begin(), closedSockets.end(), s) != closedSockets.end();
}

UdpSocketApi ArrangedApi()
{
    UdpSocketApi api = realUdpSocketApi;
    api.recvfrom = ArrangedRecvfrom;
    api.send = ArrangedSend;
    api.connect = ArrangedConnect;
    api.closesocket = RecordedClosesocket;
    return api;
}

const UdpSocketApi arrangedApi = ArrangedApi();

class DataLinkTest : public FamilyPortTest {
protected:
    void SetUp() override
    {
        FamilyPortTest::SetUp();
        unblock = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        target = INVALID_SOCKET;
        failNextWith = 0;
        blockNext = false;
        failSendWith = 0;
        failConnects = 0;
        std::lock_guard<std::mutex> guard(closedLock);
        closedSockets.clear();
    }
    void TearDown() override
    {
        SetEvent(unblock);   // never leave a thread waiting behind a failed check
        FamilyPortTest::TearDown();
        target = INVALID_SOCKET;
        CloseHandle(unblock);
    }
    // Arranges the port's current data-link socket.
    SOCKET Arrange()
    {
        target = queue->DataLinkSocket();
        udpSocketApi = &arrangedApi;
        return target.load();
    }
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
        failNextWith = row.injected;
        HostRequest* read = host.Read(10);
        ASSERT_TRUE(read->WaitCompleted(static_cast<unsigned>(kvttest::HANG_BOUND.count()))) << row.name;
        EXPECT_EQ(read->Status(), S_OK) << row.name;
        EXPECT_EQ(Taken(read), "ok;") << row.name;
        EXPECT_EQ(queue->DataLinkSocket(), link) << row.name << ": the link stays open";
        EXPECT_FALSE(WasClosed(link)) << row.name;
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
    failSendWith = WSAENETRESET;
    failConnects = 1;
    WriteDone("lost");
    EXPECT_EQ(failSendWith.load(), 0);
    EXPECT_EQ(failConnects.load(), 0);
    ASSERT_EQ(queue->DataLinkSocket(), INVALID_SOCKET);

    udpSocketApi = &realUdpSocketApi;
    WriteDone("FA;");
    EXPECT_EQ(data.Next(static_cast<int>(kvttest::HANG_BOUND.count())), std::string("\0FA;", 4));
    EXPECT_NE(queue->DataLinkSocket(), INVALID_SOCKET);
}

// The receive thread waits inside its receive: a write's frame still goes out, and the write
// completes.
TEST_F(DataLinkTest, AReceiveThatWaitsDoesNotHoldUpASend)
{
    OpenAs(FAMILY_DEFAULT);
    Arrange();
    blockNext = true;
    SetBaudRate(9600);   // starts the receive thread
    ASSERT_TRUE(kvttest::WaitUntil([] { return blocked.load(); }, "the receive thread to wait in its receive"));

    HostRequest* write = host.Write({'F', 'A', ';'});
    EXPECT_TRUE(kvttest::WaitUntil([&] { return write->IsCompleted(); }, "the write to complete"));
    EXPECT_EQ(write->Status(), S_OK);
    const auto frame = data.Next(static_cast<int>(kvttest::HANG_BOUND.count()));
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(*frame, std::string("\0FA;", 4));
    EXPECT_TRUE(blocked.load()) << "the receive still waits";
    SetEvent(unblock);
}

// A polling read waits inside its receive: the close ends and takes the link away meanwhile, the
// socket stays open until that receive has returned, and the read then ends with the close.
TEST_F(DataLinkTest, ACloseEndsWhileAPollWaitsInItsReceiveAndTheSocketOutlivesThatReceive)
{
    OpenAs(FAMILY_HRD);
    SetTimeouts(0, 0, 60000);
    const SOCKET link = Arrange();
    blockNext = true;
    HostRequest* read = host.Read(10);
    ASSERT_TRUE(kvttest::WaitUntil([] { return blocked.load(); }, "the polling read to wait in its receive"));

    std::atomic<bool> closed{false};
    std::thread closer([&] {
        queue->doCleanUp();
        closed = true;
    });
    const bool closeEnded = kvttest::WaitUntil([&] { return closed.load(); }, "the close to end");
    EXPECT_TRUE(closeEnded);
    EXPECT_EQ(queue->DataLinkSocket(), INVALID_SOCKET);
    EXPECT_FALSE(WasClosed(link)) << "the socket was closed under the receive";
    SetEvent(unblock);
    closer.join();
    open = false;

    ASSERT_TRUE(read->WaitCompleted(static_cast<unsigned>(kvttest::HANG_BOUND.count())));
    EXPECT_EQ(read->Status(), HR_ABORTED);
    EXPECT_TRUE(kvttest::WaitUntil([&] { return WasClosed(link); }, "the socket to close after the receive"));
    host.FileCleanup([] {});
}

}  // namespace
}  // namespace porttest
