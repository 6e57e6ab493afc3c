// The main loop's passes in-process: a socket that fails for real (its handle closed under it) is
// closed with its debug line and opened again on a later pass, no sooner than a second after.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "BoxSimulator.h"
#include "GatewayTestSupport.h"
#include "LinkRecords.h"
#include "NetTestSupport.h"
#include "gateway/Diagnostics.h"
#include "gateway/Gateway.h"
#include "gateway/MainLoop.h"

using namespace gateway;

namespace {

constexpr uint16_t BOX = 11350;

class MainLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sink.Bound());
    ClearGatewayValues(registry);
    registry.Text("ip", "127.0.0.2");
    registry.Dword("port", BOX);
    std::strcpy(boxAddress, "127.0.0.2");
    boxPort = BOX;
    ASSERT_TRUE(boxSocket.Open(BOX));
    settingsSocket = new UdpServer();
    ASSERT_TRUE(settingsSocket->Open(UDP_PORT_SETTINGS));
    forwarder = new RemoteForwarder();
    ASSERT_TRUE(forwarder->cwSocket.Open(UDP_PORT_CW));
    debugGate = true;
  }
  // Passes until `open` says the socket is back, at most 3 s; the time that took.
  template <typename Open>
  uint64_t PassUntilReopened(Open open) {
    const uint64_t start = NowMs();
    while (!open() && NowMs() - start < 3000) RunPass();
    return NowMs() - start;
  }
  bool Logged(const std::string& line) {
    for (const std::string& l : lines)
      if (l == line) return true;
    return false;
  }
  WinsockScope winsock;
  RegistryValues registry;
  UdpListener sink{UDP_PORT_DEBUG};
  std::vector<std::string> lines;
};

}  // namespace

TEST_F(MainLoopTest, ABoxSocketThatFailsIsReopenedASecondLater) {
  registry.Dword("connected", 1);
  closesocket(boxSocket.socket);  // the handle goes bad under the gateway
  RunPass();
  EXPECT_FALSE(boxSocket.IsOpen());
  const uint64_t took = PassUntilReopened([] { return boxSocket.IsOpen(); });
  EXPECT_TRUE(boxSocket.IsOpen());
  EXPECT_GE(took, REOPEN_DELAY_MS - 50);
  lines = sink.Drain(200);
  EXPECT_TRUE(Logged("[GATEWAY] KVTBOX read: Socket error 10038"));
  EXPECT_TRUE(Logged("[GATEWAY] KVTBOX socket reopened on port 11350"));
}

TEST_F(MainLoopTest, ACwSocketThatFailsIsReopenedASecondLaterAlsoWhileDisconnected) {
  closesocket(forwarder->cwSocket.socket);
  RunPass();
  EXPECT_FALSE(forwarder->cwSocket.IsOpen());
  const uint64_t took = PassUntilReopened([] { return forwarder->cwSocket.IsOpen(); });
  EXPECT_TRUE(forwarder->cwSocket.IsOpen());
  EXPECT_GE(took, REOPEN_DELAY_MS - 50);
  lines = sink.Drain(200);
  EXPECT_TRUE(Logged("[GATEWAY] CW socket error 10038: closed"));
  EXPECT_TRUE(Logged("[GATEWAY] CW socket reopened"));
}

TEST_F(MainLoopTest, ASettingsSocketThatFailsIsReopenedASecondLater) {
  registry.Dword("connected", 1);
  closesocket(settingsSocket->socket);
  RunPass();
  EXPECT_FALSE(settingsSocket->IsOpen());
  const uint64_t took = PassUntilReopened([] { return settingsSocket->IsOpen(); });
  EXPECT_TRUE(settingsSocket->IsOpen());
  EXPECT_GE(took, REOPEN_DELAY_MS - 50);
  lines = sink.Drain(200);
  EXPECT_TRUE(Logged("[GATEWAY] Settings socket error 10038: closed"));
  EXPECT_TRUE(Logged("[GATEWAY] Settings socket reopened"));
}

TEST_F(MainLoopTest, AClosedBoxSocketStaysClosedUntilIpOrPortChange) {
  boxSocket.Close();  // as WM_QUIT does: not a failure
  for (int pass = 0; pass < 20; ++pass) RunPass();
  Sleep(1100);
  RunPass();
  EXPECT_FALSE(boxSocket.IsOpen());
  registry.Dword("port", BOX + 1);
  RunPass();
  EXPECT_TRUE(boxSocket.IsOpen());
  EXPECT_EQ(boxPort, BOX + 1u);
}

TEST_F(MainLoopTest, AFailedReopenOnANewPortWaitsForTheNextChange) {
  registry.Dword("connected", 1);
  closesocket(boxSocket.socket);
  RunPass();  // failed for real: a reopen is due a second later
  SOCKET holder = HoldPort(BOX + 1);
  registry.Dword("port", BOX + 1);
  RunPass();
  EXPECT_FALSE(boxSocket.IsOpen());
  sink.Drain(100);
  Sleep(1100);
  for (int pass = 0; pass < 20; ++pass) RunPass();
  EXPECT_FALSE(boxSocket.IsOpen());
  EXPECT_TRUE(sink.Drain(200).empty()) << "no retry: the open on the new port failed, not the socket";
  closesocket(holder);
}


// A receive error that is no failure of the socket itself (an ICMP report about an earlier send,
// an unreachable host, no buffer space for now) counts as nothing received: the socket stays, the
// datagram waiting behind the error is served, and the error is logged once however often it
// repeats.
TEST_F(MainLoopTest, AReceiveErrorThatIsNoSocketFailureKeepsTheSocketAndTheDatagramBehindIt) {
  registry.Dword("connected", 1);
  registry.Dword("com0_mode", 1);
  registry.Dword("com0_port", 3);
  settingsRecords[0] = GatewaySettings{};
  settingsRecords[0].Port = 3;
  settingsRecords[0].Mode = 1;
  RunPass();  // opens port 0 on 11185
  ASSERT_TRUE(channels[0].server.IsOpen());
  // A box of its own process: a Wine socket on 127.0.0.2:BOX would also take what is sent to the
  // gateway's socket on 0.0.0.0:BOX.
  BoxSimulator box("127.0.0.2", BOX);
  ASSERT_TRUE(box.Ready());
  UdpListener acks(UDP_PORT_CW_ACK);
  UdpListener driver(0);
  const std::string cw("\x08\x01\x02\x03\x04\x05\x06", 7);
  struct Case {
    const char* socket;
    uint16_t port;
    std::function<SOCKET()> handle;
    std::function<void()> send;
    std::function<bool()> served;
  } cases[] = {
      {"settings", UDP_PORT_SETTINGS, [] { return settingsSocket->socket; },
       [&] { driver.SendTo(UDP_PORT_SETTINGS, std::string("\x03\x00\x00\x00", 4)); },
       [&] { return driver.Next(0).has_value(); }},
      {"box", BOX, [] { return boxSocket.socket; }, [&] { box.Send(std::string("\x08" "ack", 4)); },
       [&] { return acks.Next(0) == std::string("\x08" "ack", 4); }},
      {"port 0", 11185, [] { return channels[0].server.socket; }, [&] { driver.SendTo(11185, std::string("\x00" "FA;", 4)); },
       [&] { return box.Next(0) == std::string("\x00" "FA;", 4); }},
      {"CW", UDP_PORT_CW, [] { return forwarder->cwSocket.socket; }, [&] { driver.SendTo(UDP_PORT_CW, cw); },
       [&] { return box.Next(0) == cw; }},
  };
  for (const Case& c : cases) {
    for (int error : {ERROR_NET_RESET, ERROR_CONN_RESET, 10065, 10055}) {
      SCOPED_TRACE(std::string(c.socket) + " " + std::to_string(error));
      FakeSocketLayer layer;
      const SOCKET before = c.handle();
      layer.FailReceives(before, error, 3);
      sink.Drain(50);
      c.send();
      Sleep(20);
      bool served = false;
      for (int pass = 0; pass < 50 && !served; ++pass) {
        RunPass();
        served = c.served();
      }
      EXPECT_TRUE(served) << "the datagram behind the error";
      EXPECT_EQ(c.handle(), before) << "the socket stays";
      lines = sink.Drain(200);
      const std::string logged =
          "[GATEWAY] UDP port " + std::to_string(c.port) + " receive error " + std::to_string(error) + ": nothing received";
      EXPECT_EQ(std::count(lines.begin(), lines.end(), logged), 1);
    }
  }
}
