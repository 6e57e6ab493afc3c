#include "LinkRecords.h"
#include "NetTestSupport.h"
#include "UdpClient.h"
#include "Wait.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

class UdpClientTest : public ::testing::Test {
protected:
    void TearDown() override { udpSocketApi = &realUdpSocketApi; }

    // Waits until the client receives something other than "nothing yet": data, or the socket's close.
    static int ReceiveWhenItComes(UdpClient& client, char* buffer, int size)
    {
        int n = 0;
        EXPECT_TRUE(kvttest::WaitUntil(
            [&] {
                SOCKET before = client.Socket();
                n = client.Receive(buffer, size);
                return n != 0 || client.Socket() != before;
            },
            "the datagram sent to the client"));
        return n;
    }

    WinsockScope winsock;
};

TEST_F(UdpClientTest, LocalHostNameResolvesToLoopback)
{
    RequireHostNameIsLoopback();
    std::string address;
    EXPECT_TRUE(LocalHostIPv4Address(address));
    EXPECT_EQ(address.rfind("127.", 0), 0u) << address;
}

TEST_F(UdpClientTest, NeverConnectedOrClosedDoesNothing)
{
    UdpClient client;
    char buffer[8] = {};
    EXPECT_EQ(client.Send("abc", 3), 0);
    EXPECT_EQ(client.Receive(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(client.Socket(), INVALID_SOCKET);
    client.Close();
    client.Close();
    EXPECT_EQ(client.Socket(), INVALID_SOCKET);
}

TEST_F(UdpClientTest, DatagramThatFillsTheBufferIsTakenOneMoreClosesTheSocket)
{
    UdpListener peer(0);
    ASSERT_TRUE(peer.Bound());
    UdpClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", peer.Port()));
    EXPECT_EQ(client.Send("hello", 5), 5);
    auto got = peer.Next();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "hello");

    // The client's local port is where the peer answers.
    const uint16_t clientPort = ntohs(peer.LastSender().sin_port);
    char buffer[32];
    ASSERT_EQ(peer.SendTo(clientPort, std::string(32, 'a')), 32);
    EXPECT_EQ(ReceiveWhenItComes(client, buffer, sizeof(buffer)), 32);
    EXPECT_NE(client.Socket(), INVALID_SOCKET);

    ASSERT_EQ(peer.SendTo(clientPort, std::string(33, 'b')), 33);
    EXPECT_EQ(ReceiveWhenItComes(client, buffer, sizeof(buffer)), 0);
    EXPECT_EQ(client.Socket(), INVALID_SOCKET) << "an oversize datagram must close the socket";
    EXPECT_EQ(client.Receive(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(client.Send("x", 1), 0);
    // Behind a marker from another socket of this process, a datagram the client sent would be here.
    UdpClient marker;
    ASSERT_TRUE(marker.Connect("127.0.0.1", peer.Port()));
    ASSERT_EQ(marker.Send("marker", 6), 6);
    EXPECT_EQ(peer.Next(), "marker") << "a closed client must not send";
}

TEST_F(UdpClientTest, ConnectKeepsHostAndPortAndComputesTheDataPort)
{
    UdpClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", ComDataPort(65000)));
    EXPECT_EQ(client.Port(), 10646);
    EXPECT_STREQ(client.Host(), "127.0.0.1");
    ASSERT_TRUE(client.Connect("127.0.0.2", 11181));
    EXPECT_STREQ(client.Host(), "127.0.0.2");
    EXPECT_EQ(client.Port(), 11181);
    EXPECT_NE(client.Socket(), INVALID_SOCKET);
}

// Counts the sockets the client opens; handle values are reused, so they cannot tell a reconnect.
int socketsOpened = 0;
SOCKET WSAAPI CountingSocket(int af, int type, int protocol)
{
    ++socketsOpened;
    return realUdpSocketApi.socket(af, type, protocol);
}

TEST_F(UdpClientTest, HardSendErrorReconnectsToTheSamePeer)
{
    // A peer that is gone: the socket layer reports the port as unreachable on a later send.
    uint16_t gonePort;
    {
        UdpListener gone(0);
        gonePort = gone.Port();
    }
    UdpSocketApi api = realUdpSocketApi;
    api.socket = CountingSocket;
    udpSocketApi = &api;
    socketsOpened = 0;
    UdpClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", gonePort));
    int failedSends = 0;
    // The unreachable report comes back a moment after a send; the send after it meets it.
    ASSERT_TRUE(kvttest::WaitUntil(
        [&] {
            failedSends += client.Send("ping", 4) == 0;
            return socketsOpened != 1;
        },
        "a hard send error from a closed port"));
    ASSERT_EQ(socketsOpened, 2);
    EXPECT_EQ(failedSends, 1) << "only the send that met the error reports nothing sent";
    EXPECT_NE(client.Socket(), INVALID_SOCKET) << "a hard send error must leave a freshly connected socket";
    EXPECT_STREQ(client.Host(), "127.0.0.1");
    EXPECT_EQ(client.Port(), gonePort);

    // The fresh socket works: a listener that now owns the port gets the next datagram.
    UdpListener back(gonePort);
    ASSERT_TRUE(back.Bound());
    EXPECT_EQ(client.Send("again", 5), 5);
    auto got = back.Next();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "again");
}

// Errors the socket layer cannot be made to give on loopback come from a table of our own.
int lastErrorToReport = 0;
int WSAAPI FailingSend(SOCKET, const char*, int, int) { return SOCKET_ERROR; }
int WSAAPI ReportedError() { return lastErrorToReport; }

int socketsClosed = 0;
int WSAAPI CountingClose(SOCKET s)
{
    ++socketsClosed;
    return realUdpSocketApi.closesocket(s);
}

// A replaced socket is closed and a fresh one connected to the same peer, which gets what is sent next.
TEST_F(UdpClientTest, SendErrorsThatKeepOrReplaceTheSocket)
{
    struct Case { int error; bool keepsSocket; };
    const Case cases[] = {{10035, true}, {10101, true}, {10054, false}, {10065, false}};
    UdpListener peer(0);
    ASSERT_TRUE(peer.Bound());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        UdpClient client;
        ASSERT_TRUE(client.Connect("127.0.0.1", peer.Port()));
        SOCKET before = client.Socket();
        UdpSocketApi api = realUdpSocketApi;
        api.send = FailingSend;
        api.WSAGetLastError = ReportedError;
        api.socket = CountingSocket;
        api.closesocket = CountingClose;
        lastErrorToReport = c.error;
        socketsOpened = 0;
        socketsClosed = 0;
        udpSocketApi = &api;
        EXPECT_EQ(client.Send("x", 1), 0);
        udpSocketApi = &realUdpSocketApi;
        if (c.keepsSocket) {
            EXPECT_EQ(client.Socket(), before);
            EXPECT_EQ(socketsOpened, 0);
            EXPECT_EQ(socketsClosed, 0);
        } else {
            EXPECT_EQ(socketsClosed, 1) << "the broken socket is closed";
            EXPECT_EQ(socketsOpened, 1) << "and a fresh one opened";
            EXPECT_NE(client.Socket(), INVALID_SOCKET);
            EXPECT_EQ(client.Port(), peer.Port());
            EXPECT_STREQ(client.Host(), "127.0.0.1");
        }
        // Nothing sent would leave the peer waiting the hang bound: stop here instead.
        ASSERT_EQ(client.Send("next", 4), 4);
        EXPECT_EQ(peer.Next(), "next") << "the socket after the error reaches the peer";
    }
}

hostent* WSAAPI NoAddress(const char*) { return nullptr; }

TEST_F(UdpClientTest, HostNameWithoutIPv4AddressFallsBackToLoopback)
{
    UdpSocketApi api = realUdpSocketApi;
    api.gethostbyname = NoAddress;
    udpSocketApi = &api;
    std::string address = "unset";
    EXPECT_FALSE(LocalHostIPv4Address(address));
    EXPECT_EQ(address, "127.0.0.1");
}

} // namespace
