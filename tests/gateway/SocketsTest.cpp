// The gateway's sockets: a port following its registry values, bind failures, send failures and
// the reopen delay after a real failure.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ClientWindow.h"
#include "GatewayTestSupport.h"
#include "InProcessSupport.h"
#include "NetTestSupport.h"
#include "gateway/Diagnostics.h"
#include "gateway/Gateway.h"
#include "gateway/LocalHost.h"
#include "gateway/Settings.h"

using namespace gateway;

namespace {

// Each test drives COM 0's channel from registry values; the registry member removes every value
// it wrote or deleted when the fixture goes.
class PortTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearGatewayValues(registry); }
  // A missing optional deletes the value instead of writing it, which the gateway reads as 0.
  void Set(std::optional<int32_t> mode, std::optional<int32_t> port) {
    if (mode) registry.Dword("com0_mode", static_cast<uint32_t>(*mode));
    else registry.Delete("com0_mode");
    if (port) registry.Dword("com0_port", static_cast<uint32_t>(*port));
    else registry.Delete("com0_port");
  }
  WinsockScope winsock;
  kvttest::ClientRegistry registry;
};

}  // namespace

TEST_F(PortTest, ReconfigureFollowsModeAndPort) {
  // Steps run in order against one channel, so each result depends on what the previous step left;
  // result is Reconfigure's return, 1 in each step that changed mode, port or the open state, 0 in
  // the two that changed none.
  struct Step {
    const char* what;
    std::optional<int32_t> mode, port;
    int result;
    // Bound ports are 11182 plus the port value: 3 gives 11185, 4 gives 11186, and 54354 wraps to
    // 0, which leaves the socket closed although Port still records 54354.
    int boundPort;  // -1: closed
    // Only false is checked, as the same handle as before, since a fresh socket may reuse the old
    // handle value.
    bool newSocket;
  } steps[] = {
      {"enabled", 1, 3, 1, 11185, true},
      {"unchanged", 1, 3, 0, 11185, false},
      {"port change", 1, 4, 1, 11186, true},
      {"mode change, same port", 2, 4, 1, 11186, true},
      {"mode 0 closes", 0, 4, 1, -1, false},
      {"still 0", 0, 4, 0, -1, false},
      {"port change while disabled", 0, 5, 1, -1, false},
      {"negative mode opens", -1, 5, 1, 11187, true},
      {"port that wraps to 0 is refused", -1, 54354, 1, -1, false},
      {"values missing", std::nullopt, std::nullopt, 1, -1, false},
  };
  // channels is the gateway's shared array, so socket, Mode and Port carry over from step to step.
  ComChannel& channel = channels[0];
  for (const Step& s : steps) {
    // Taken before Reconfigure so that steps which must keep the socket can compare handles.
    const SOCKET before = channel.server.socket;
    Set(s.mode, s.port);
    EXPECT_EQ(channel.Reconfigure(0), s.result) << s.what;
    // Mode and Port follow the registry even when no socket results, as with mode 0 or the wrapped
    // port.
    EXPECT_EQ(channel.Mode, s.mode.value_or(0)) << s.what;
    EXPECT_EQ(channel.Port, s.port.value_or(0)) << s.what;
    if (s.boundPort < 0) {
      EXPECT_FALSE(channel.server.IsOpen()) << s.what;
      continue;
    }
    // ASSERT, because BoundPort of a closed socket would mean nothing.
    ASSERT_TRUE(channel.server.IsOpen()) << s.what;
    EXPECT_EQ(BoundPort(channel.server.socket), s.boundPort) << s.what;
    if (!s.newSocket) {
      EXPECT_EQ(channel.server.socket, before) << s.what;
    }
  }
}

TEST_F(PortTest, ClosedFromOutsideIsReopenedByTheNextReconfigure) {
  Set(1, 3);
  channels[0].Reconfigure(0);
  channels[0].server.Close();  // as the window procedure does on WM_QUIT
  // Mode and Port are unchanged, yet the closed socket counts as a change: it is reopened and 1
  // returned, and the call after it returns 0.
  EXPECT_EQ(channels[0].Reconfigure(0), 1);
  EXPECT_TRUE(channels[0].server.IsOpen());
  EXPECT_EQ(channels[0].Reconfigure(0), 0);
}

TEST_F(PortTest, PortHeldByAnotherSocketRecoversOnceFreedWithoutAFloodOfMessages) {
  ClientWindow client;
  registry.Dword("com0_mode", 1);
  // Port 8 maps to 11190, the port the holder takes.
  registry.Dword("com0_port", 8);
  SOCKET holder = HoldPort(11190);
  ASSERT_NE(holder, INVALID_SOCKET);

  // Fifty passes that each fail to bind must tell the client only once: one COMSTATE per channel,
  // wParam the channel and lParam 1 when its socket is open.
  for (int pass = 0; pass < 50; ++pass) {
    ReconfigurePorts();
    EXPECT_FALSE(channels[0].server.IsOpen());
  }
  EXPECT_EQ(channels[0].Reconfigure(0), 1) << "every call tries the bind again";
  const std::vector<ClientMessage> toldOnce = {
      {WM_GATEWAY_COMSTATE, 0, 0}, {WM_GATEWAY_COMSTATE, 1, 0}, {WM_GATEWAY_COMSTATE, 2, 0}};
  EXPECT_EQ(client.Messages(), toldOnce);

  // Freeing the holder lets a later pass bind; clearing the client keeps only the messages about
  // the reopen, one set for all five passes.
  closesocket(holder);
  client.Clear();
  for (int pass = 0; pass < 5; ++pass) ReconfigurePorts();
  EXPECT_TRUE(channels[0].server.IsOpen());
  EXPECT_EQ(BoundPort(channels[0].server.socket), 11190);
  const std::vector<ClientMessage> toldOpen = {
      {WM_GATEWAY_COMSTATE, 0, 1}, {WM_GATEWAY_COMSTATE, 1, 0}, {WM_GATEWAY_COMSTATE, 2, 0}};
  EXPECT_EQ(client.Messages(), toldOpen);
}

TEST_F(PortTest, ModeOrPortChangeIsToldEvenWhenTheSocketStaysClosed) {
  ClientWindow client;
  SOCKET holder = HoldPort(11190);
  Set(1, 8);
  ReconfigurePorts();
  Set(2, 8);  // still cannot bind, but Mode changed
  ReconfigurePorts();
  ReconfigurePorts();
  // Two tellings of three messages: the first pass sees the new mode and port, the second the mode
  // change, and the third, with nothing changed, tells nothing.
  EXPECT_EQ(client.Messages().size(), 6u);
  closesocket(holder);
}

TEST(UdpServerTest, SendToAnAllZeroAddressLosesTheDatagramOnly) {
  WinsockScope winsock;
  UdpServer server;
  ASSERT_TRUE(server.Open(0));
  const SOCKET before = server.socket;
  const sockaddr_in zero{};
  // The failed send sets an error that IsSocketFailure does not count against the socket, so the
  // socket is kept and failedAt stays 0.
  EXPECT_EQ(server.SendTo(zero, "x", 1), 0);
  EXPECT_NE(server.lastError, 0);
  EXPECT_FALSE(IsSocketFailure(server.lastError)) << server.lastError;
  EXPECT_EQ(server.socket, before);
  EXPECT_EQ(server.failedAt, 0u);
}

// Windows reports an ICMP "port unreachable" or "time exceeded" about an earlier send as an
// error of the socket's next receive; the gateway switches both reports off on every socket it
// binds, so such a report never reaches its receives. Wine raises neither report: the fake
// socket layer does, as Windows would.
TEST(UdpServerTest, IcmpReportsAboutEarlierSendsNeverReachAReceive) {
  WinsockScope winsock;
  UdpListener sink(UDP_PORT_DEBUG);
  ASSERT_TRUE(sink.Bound());
  // With debugGate on, a debug line caused by a report would reach the sink; each round expects
  // none.
  debugGate = true;
  FakeSocketLayer layer;
  UdpListener sender(0);
  for (const char* kind : {"UdpServer", "BoxSocket"}) {
    for (int report : {ERROR_CONN_RESET, ERROR_NET_RESET}) {
      SCOPED_TRACE(std::string(kind) + " " + std::to_string(report));
      UdpServer server;
      BoxSocket box;
      SOCKET s = INVALID_SOCKET;
      if (std::string(kind) == "UdpServer") {
        ASSERT_TRUE(server.Open(11192));
        s = server.socket;
      } else {
        ASSERT_TRUE(box.Open(11192));
        s = box.socket;
      }
      // With the report queued, the receive must find no data and would-block, the same as an idle
      // socket.
      layer.IcmpReport(s, report);
      char buffer[8];
      Receipt r = ReceiveFrom(s, buffer, 4);
      EXPECT_EQ(r.outcome, Received::Nothing);
      EXPECT_EQ(r.error, ERROR_WOULD_BLOCK) << "the report reached the receive";
      // A real datagram afterwards shows the socket still receives.
      sender.SendTo(11192, "abc");
      ASSERT_TRUE(Readable(s));
      r = ReceiveFrom(s, buffer, 4);
      EXPECT_EQ(r.outcome, Received::Data);
      EXPECT_EQ(std::string(buffer, 3), "abc");
      EXPECT_TRUE(DebugLinesSoFar(sink).empty());
    }
  }
}

// A host-name look-up that fails keeps the addresses learnt before; an unknown sender makes the
// name be looked up again at most once a second.
TEST(LocalHostTest, AFailedLookUpKeepsTheAddressesItHadAndLookUpsComeAtMostOnceASecond) {
  WinsockScope winsock;
  SteppedClock clock;
  FakeSocketLayer layer;
  // The first query looks the host name up and learns this address.
  layer.HostAddresses({"198.51.100.7"});
  EXPECT_TRUE(IsLocalHostAddress(inet_addr("198.51.100.7")));
  layer.HostAddresses({});
  // A full second after the first look-up, so an unknown sender may trigger another.
  clock.Advance(1000);
  EXPECT_FALSE(IsLocalHostAddress(inet_addr("198.51.100.8")));  // looks up, and fails
  EXPECT_TRUE(IsLocalHostAddress(inet_addr("198.51.100.7")));
  // Loopback addresses count as local though no look-up returned them.
  EXPECT_TRUE(IsLocalHostAddress(inet_addr("127.0.0.5")));
  layer.HostAddresses({"198.51.100.8"});
  // 999 ms after the failed look-up is too soon, so the new address is not yet seen.
  clock.Advance(999);
  EXPECT_FALSE(IsLocalHostAddress(inet_addr("198.51.100.8"))) << "looked up again within the second";
  // At exactly 1000 ms a look-up is allowed again.
  clock.Advance(1);
  EXPECT_TRUE(IsLocalHostAddress(inet_addr("198.51.100.8"))) << "a later look-up that succeeds is learnt";
}

TEST(UdpServerTest, AFailedSocketWaitsASecondBeforeItsReopen) {
  WinsockScope winsock;
  SteppedClock clock;
  kvttest::ClientRegistry registry;
  ClearGatewayValues(registry);
  registry.Dword("com0_mode", 1);
  registry.Dword("com0_port", 3);
  ComChannel& channel = channels[0];
  // COM 3 opens on 11185.
  channel.Reconfigure(0);
  ASSERT_TRUE(channel.server.IsOpen());
  // Fail marks a real failure: the socket closes and the clock reading starts the reopen delay.
  channel.server.Fail(10038);
  EXPECT_FALSE(channel.server.IsOpen());
  // Right after the failure and 999 ms later, Reconfigure neither reopens nor reports a change; at
  // 1000 ms it reopens on the same port and returns 1.
  EXPECT_EQ(channel.Reconfigure(0), 0);
  clock.Advance(999);
  EXPECT_EQ(channel.Reconfigure(0), 0);
  EXPECT_FALSE(channel.server.IsOpen()) << "reopened before a second had passed";
  clock.Advance(1);
  EXPECT_EQ(channel.Reconfigure(0), 1);
  EXPECT_TRUE(channel.server.IsOpen());
  EXPECT_EQ(BoundPort(channel.server.socket), 11185);
}

TEST(BoxSocketTest, APortThatCannotBeBoundGivesItsDebugLine) {
  WinsockScope winsock;
  UdpListener sink(UDP_PORT_DEBUG);
  debugGate = true;
  SOCKET holder = HoldPort(11191);
  ASSERT_NE(holder, INVALID_SOCKET);
  BoxSocket box;
  // The held port plus 65536, so the bind meets the holder after the cut to 16 bits.
  EXPECT_FALSE(box.Open(11191 + 65536));  // only the low 16 bits count
  // A holder that shares with nobody refuses the bind with WSAEACCES.
  EXPECT_EQ(DebugLinesSoFar(sink), std::vector<std::string>{"[GATEWAY] KTVBOX start failed 10013"});
  closesocket(holder);
  // Once the holder is closed, the same port binds.
  EXPECT_TRUE(box.Open(11191));
}
