// The main loop's passes in-process: a socket that fails for real (its handle closed under it) is
// closed with its debug line and opened again on a later pass, no sooner than a second after.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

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
