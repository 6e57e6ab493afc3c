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
#include "SettingsWire.h"
#include "gateway/Diagnostics.h"
#include "gateway/Gateway.h"
#include "gateway/MainLoop.h"
#include "InProcessSupport.h"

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
  void TearDown() override {
    delete forwarder;
    forwarder = nullptr;
    delete settingsSocket;
    settingsSocket = nullptr;
    boxSocket.Close();
    for (ComChannel& channel : channels) channel.server.Close();
  }
  // Connected, with port 0 as COM3 in mode 1: a pass opens it on 11185.
  void OpenPortZero() {
    registry.Dword("connected", 1);
    registry.Dword("com0_mode", 1);
    registry.Dword("com0_port", 3);
    settingsRecords[0] = GatewaySettings{};
    settingsRecords[0].Port = 3;
    settingsRecords[0].Mode = 1;
    RunPass();
  }
  // Port 0 open as above, the box at "ip":"port" (a process of its own: a Wine socket on
  // 127.0.0.2:BOX would also take what is sent to the gateway's socket on 0.0.0.0:BOX), and
  // listeners for the CW acks and in the driver's place.
  void OpenPortZeroBesideTheBox() {
    OpenPortZero();
    ASSERT_TRUE(channels[0].server.IsOpen());
    box.emplace("127.0.0.2", BOX);
    ASSERT_TRUE(box->Ready());
    acks.emplace(UDP_PORT_CW_ACK);
    driver.emplace(0);
  }
  // Box data sent now, as it reaches `at` with passes run until it arrives ("" if it never does).
  std::string BoxDataAt(UdpListener& at, const std::string& data) {
    box->Send(data);
    EXPECT_TRUE(kvttest::WaitUntil(
        [&] {
          RunPass();
          return Readable(at.Socket(), 0);
        },
        "box data at port " + std::to_string(at.Port())));
    return at.Next(0).value_or("");
  }
  WinsockScope winsock;
  kvttest::ClientRegistry registry;
  UdpListener sink{UDP_PORT_DEBUG};
  std::vector<std::string> lines;
  std::optional<BoxSimulator> box;
  std::optional<UdpListener> acks, driver;
};

const std::string CW("\x08\x01\x02\x03\x04\x05\x06", 7);
const std::string CW_IN = "[GATEWAY] CW from KVT-Client 08 01 02 03 04 05 06 ";
const std::string CW_OUT = "[GATEWAY] Dispatching CW to KVT-Box 08 01 02 03 04 05 06 ";

}  // namespace

// A socket whose handle goes bad under the gateway is closed with its debug line at the pass that
// meets the failure and opened again by the first pass a second later, not one pass sooner. The CW
// socket comes back also while disconnected.
TEST_F(MainLoopTest, ASocketThatFailsIsReopenedASecondLater) {
  struct Case {
    const char* socket;
    uint32_t connected;
    std::function<SOCKET&()> handle;
    std::vector<std::string> failedLines, reopenedLines;
  } cases[] = {
      {"box", 1, []() -> SOCKET& { return boxSocket.socket; },
       {"[GATEWAY] KVTBOX read: Socket error 10038"},
       {"[GATEWAY] KVTBOX socket reopened on port 11350"}},
      {"CW", 0, []() -> SOCKET& { return forwarder->cwSocket.socket; },
       {"[GATEWAY] CW socket error 10038: closed"},
       {"[GATEWAY] CW socket reopened"}},
      {"settings", 1, []() -> SOCKET& { return settingsSocket->socket; },
       {"[GATEWAY] Settings socket error 10038: closed"},
       {"[GATEWAY] Settings socket reopened"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket);
    SteppedClock clock;
    registry.Dword("connected", c.connected);
    closesocket(c.handle());  // the handle goes bad under the gateway
    RunPass();
    EXPECT_EQ(c.handle(), INVALID_SOCKET);
    EXPECT_EQ(DebugLinesSoFar(sink), c.failedLines);
    clock.Advance(REOPEN_DELAY_MS - 1);
    RunPass();
    EXPECT_EQ(c.handle(), INVALID_SOCKET) << "reopened before its delay";
    EXPECT_TRUE(DebugLinesSoFar(sink).empty());
    clock.Advance(1);
    RunPass();
    EXPECT_NE(c.handle(), INVALID_SOCKET);
    EXPECT_EQ(DebugLinesSoFar(sink), c.reopenedLines);
    EXPECT_EQ(clock.Pauses(), 3u) << "one pause per pass";
  }
}

TEST_F(MainLoopTest, AClosedBoxSocketStaysClosedUntilIpOrPortChange) {
  SteppedClock clock;
  boxSocket.Close();  // as WM_QUIT does: not a failure
  for (int pass = 0; pass < 20; ++pass) RunPass();
  clock.Advance(10 * REOPEN_DELAY_MS);
  RunPass();
  EXPECT_FALSE(boxSocket.IsOpen());
  registry.Dword("port", BOX + 1);
  RunPass();
  EXPECT_TRUE(boxSocket.IsOpen());
  EXPECT_EQ(boxPort, BOX + 1u);
}

TEST_F(MainLoopTest, AFailedReopenOnANewPortWaitsForTheNextChange) {
  SteppedClock clock;
  registry.Dword("connected", 1);
  closesocket(boxSocket.socket);
  RunPass();  // failed for real: a reopen is due a second later
  SOCKET holder = HoldPort(BOX + 1);
  registry.Dword("port", BOX + 1);
  RunPass();
  EXPECT_FALSE(boxSocket.IsOpen());
  DebugLinesSoFar(sink);
  clock.Advance(10 * REOPEN_DELAY_MS);
  closesocket(holder);  // a retry would now succeed
  for (int pass = 0; pass < 20; ++pass) RunPass();
  EXPECT_FALSE(boxSocket.IsOpen());
  EXPECT_TRUE(DebugLinesSoFar(sink).empty()) << "no retry: the open on the new port failed, not the socket";
}

// A receive error that is no failure of the socket itself (an ICMP report about an earlier send,
// an unreachable host, no buffer space for now) counts as nothing received: the socket stays, the
// datagram waiting behind the error is served, and the error is logged once however often it
// repeats.
TEST_F(MainLoopTest, AReceiveErrorThatIsNoSocketFailureKeepsTheSocketAndTheDatagramBehindIt) {
  ASSERT_NO_FATAL_FAILURE(OpenPortZeroBesideTheBox());
  struct Case {
    const char* socket;
    uint16_t port;
    std::function<SOCKET()> handle;
    std::function<void()> send;
    std::function<bool()> served;
  } cases[] = {
      {"settings", UDP_PORT_SETTINGS, [] { return settingsSocket->socket; },
       [&] { driver->SendTo(UDP_PORT_SETTINGS, std::string("\x03\x00\x00\x00", 4)); },
       [&] { return driver->Next(0).has_value(); }},
      {"box", BOX, [] { return boxSocket.socket; }, [&] { box->Send(std::string("\x08" "ack", 4)); },
       [&] { return acks->Next(0) == std::string("\x08" "ack", 4); }},
      {"port 0", 11185, [] { return channels[0].server.socket; }, [&] { driver->SendTo(11185, std::string("\x00" "FA;", 4)); },
       [&] { return box->Next(0) == std::string("\x00" "FA;", 4); }},
      {"CW", UDP_PORT_CW, [] { return forwarder->cwSocket.socket; }, [&] { driver->SendTo(UDP_PORT_CW, CW); },
       [&] { return box->Next(0) == CW; }},
  };
  for (const Case& c : cases) {
    for (int error : {ERROR_NET_RESET, ERROR_CONN_RESET, 10065, 10055}) {
      SCOPED_TRACE(std::string(c.socket) + " " + std::to_string(error));
      FakeSocketLayer layer;
      const SOCKET before = c.handle();
      layer.FailReceives(before, error, 3);
      DebugLinesSoFar(sink);
      c.send();
      EXPECT_TRUE(kvttest::WaitUntil(
          [&] {
            RunPass();
            return c.served();
          },
          "the datagram behind the error"));
      EXPECT_EQ(c.handle(), before) << "the socket stays";
      lines = DebugLinesSoFar(sink);
      const std::string logged =
          "[GATEWAY] UDP port " + std::to_string(c.port) + " receive error " + std::to_string(error) + ": nothing received";
      EXPECT_EQ(std::count(lines.begin(), lines.end(), logged), 1);
    }
  }
}

// One pass takes at most one datagram from each socket, so a busy link cannot hold up the others:
// with two datagrams waiting in every socket, a pass leaves the second of each waiting, and the
// next pass takes it.
TEST_F(MainLoopTest, APassTakesAtMostOneDatagramPerSocket) {
  ASSERT_NO_FATAL_FAILURE(OpenPortZeroBesideTheBox());
  UdpListener fence(0);
  for (int i = 0; i < 2; ++i) {
    driver->SendTo(UDP_PORT_SETTINGS, std::string("\x03\x00\x00\x00", 4));
    driver->SendTo(UDP_PORT_CW, CW);
    driver->SendTo(11185, std::string("\x00" "FA;", 4));
    box->Send(std::string("\x08" "ack", 4));
  }
  // Driver and box each send in order: once their fences arrive, everything sent before them waits
  // in the gateway's sockets.
  driver->SendTo(fence.Port(), "driver fence");
  box->Send("box fence", BoxSimulator::From::Box, "127.0.0.1", fence.Port());
  std::vector<std::string> fences = {fence.Next().value_or(""), fence.Next().value_or("")};
  std::sort(fences.begin(), fences.end());
  ASSERT_EQ(fences, (std::vector<std::string>{"box fence", "driver fence"}));
  const struct {
    const char* name;
    SOCKET handle;
  } sockets[] = {{"settings", settingsSocket->socket},
                 {"CW", forwarder->cwSocket.socket},
                 {"port 0", channels[0].server.socket},
                 {"box", boxSocket.socket}};
  auto waiting = [](SOCKET s) { return Readable(s, 0); };
  for (const auto& s : sockets) ASSERT_TRUE(waiting(s.handle)) << s.name;
  RunPass();
  for (const auto& s : sockets) EXPECT_TRUE(waiting(s.handle)) << s.name << ": emptied in one pass";
  RunPass();
  for (const auto& s : sockets) EXPECT_FALSE(waiting(s.handle)) << s.name;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(driver->Next().value_or("").size(), GATEWAY_SETTINGS_SIZE);
    EXPECT_EQ(acks->Next(), std::string("\x08" "ack", 4));
  }
  std::vector<std::string> toBox;
  for (int i = 0; i < 4; ++i) toBox.push_back(box->Next(HANG_MS).value_or("(none)"));
  std::sort(toBox.begin(), toBox.end());
  EXPECT_EQ(toBox, (std::vector<std::string>{std::string("\x00" "FA;", 4), std::string("\x00" "FA;", 4), CW, CW}));
}

// A send to the box that fails loses that datagram; only a failure of the socket itself closes the
// box socket. The CW forwarder says "UDP write error" whenever its message did not leave, also when
// the box socket is closed.
TEST_F(MainLoopTest, AFailedSendToTheBoxClosesTheBoxSocketOnlyForAHardError) {
  ASSERT_NO_FATAL_FAILURE(OpenPortZeroBesideTheBox());
  const std::string data("\x00" "FA;", 4);
  struct Case {
    const char* path;
    int error;  // 0: the box socket is closed (as WM_QUIT leaves it)
    bool kept;
    std::vector<std::string> lines;
  } cases[] = {
      {"relay", 10038, false, {"[GATEWAY] KVTBOX send: Socket error 10038"}},
      {"relay", ERROR_CONN_RESET, true, {"[GATEWAY] KVTBOX send: Socket error 10054"}},
      {"relay", 10065, true, {"[GATEWAY] KVTBOX send: Socket error 10065"}},
      {"relay", ERROR_WOULD_BLOCK, true, {}},
      {"CW", 10038, false, {CW_IN, CW_OUT, "[GATEWAY] KVTBOX send: Socket error 10038", "[GATEWAY] UDP write error"}},
      {"CW", ERROR_CONN_RESET, true, {CW_IN, CW_OUT, "[GATEWAY] KVTBOX send: Socket error 10054", "[GATEWAY] UDP write error"}},
      {"CW", 10065, true, {CW_IN, CW_OUT, "[GATEWAY] KVTBOX send: Socket error 10065", "[GATEWAY] UDP write error"}},
      {"CW", ERROR_WOULD_BLOCK, true, {CW_IN, CW_OUT, "[GATEWAY] UDP write error"}},
      {"CW", 0, false, {CW_IN, CW_OUT, "[GATEWAY] UDP write error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.error));
    if (!boxSocket.IsOpen()) {
      boxSocket.Close();
      ASSERT_TRUE(boxSocket.Open(BOX));
    }
    const SOCKET before = boxSocket.socket;
    const bool cwPath = std::string(c.path) == "CW";
    const SOCKET in = cwPath ? forwarder->cwSocket.socket : channels[0].server.socket;
    DebugLinesSoFar(sink);
    FakeSocketLayer layer;
    if (c.error != 0) layer.FailSends(before, c.error, 1);
    else boxSocket.Close();
    driver->SendTo(cwPath ? UDP_PORT_CW : 11185, cwPath ? CW : data);
    ASSERT_TRUE(Readable(in));
    RunPass();
    EXPECT_EQ(DebugLinesSoFar(sink), c.lines);
    // A socket wrongly closed would hold the next datagram until the hang bound: stop here instead.
    ASSERT_EQ(boxSocket.IsOpen(), c.kept);
    if (!c.kept) continue;
    EXPECT_EQ(boxSocket.socket, before);
    driver->SendTo(cwPath ? UDP_PORT_CW : 11185, cwPath ? CW : data);  // the next one goes
    ASSERT_TRUE(Readable(in));
    RunPass();
    EXPECT_EQ(box->Next(HANG_MS), cwPath ? CW : data);
  }
}

// A settings request is answered from the first record, by index, whose Port is the requested
// number and whose Mode is above 0; only that port's peer moves to the request's source.
TEST_F(MainLoopTest, TheFirstRecordWithTheNumberAndAPositiveModeAnswers) {
  registry.Dword("connected", 1);
  registry.Dword("control", 5);
  struct Case {
    const char* what;
    int32_t modes[3];
    int32_t ports[3];
    int answering;  // -1: none
  } cases[] = {
      {"two ports with COM3", {1, 2, 1}, {3, 3, 9}, 0},
      {"first match has Mode 0", {0, 2, 1}, {3, 3, 9}, 1},
      {"first match has Mode -1", {-1, 0, 4}, {3, 3, 3}, 2},
      {"no match with a positive Mode", {0, -1, 1}, {3, 3, 9}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 3; ++i) {
      settingsRecords[i] = GatewaySettings{};
      settingsRecords[i].Port = c.ports[i];
      settingsRecords[i].Mode = c.modes[i];
      settingsRecords[i].Timeout = 10 * (i + 1);
      channels[i].peer = sockaddr_in{};
      channels[i].peerFromDataLink = false;
    }
    UdpListener driver(0);
    UdpListener fence(0);
    driver.SendTo(UDP_PORT_SETTINGS, PackedSettingsRequest(3));
    ASSERT_TRUE(Readable(settingsSocket->socket));
    RunPass();
    for (int i = 0; i < 3; ++i) {
      if (i == c.answering) {
        EXPECT_EQ(ntohs(channels[i].peer.sin_port), driver.Port()) << "port " << i;
      } else {
        EXPECT_TRUE(PeerAddressIsZero(channels[i].peer)) << "port " << i;
      }
    }
    if (c.answering < 0) {
      // An answer would have left the settings socket before this pass ended.
      settingsSocket->SendTo(Loopback(fence.Port()), "fence", 5);
      ASSERT_EQ(fence.Next(), "fence");
      EXPECT_FALSE(Readable(driver.Socket(), 0)) << "no answer";
      continue;
    }
    GatewaySettings expected = settingsRecords[c.answering];
    expected.ControlID = 5;
    EXPECT_EQ(driver.Next(), PackedSettings(expected));
  }
}

// Every datagram from an accepted sender makes its source the port's peer, also one that is then
// dropped as empty or too long: box data follows it to the new source.
TEST_F(MainLoopTest, ADroppedDatagramFromANewSourceStillMovesThePeer) {
  ASSERT_NO_FATAL_FAILURE(OpenPortZeroBesideTheBox());
  UdpListener first(0);
  first.SendTo(11185, std::string("\x00" "hello", 6));
  ASSERT_TRUE(Readable(channels[0].server.socket));
  RunPass();
  ASSERT_EQ(box->Next(HANG_MS), std::string("\x00" "hello", 6));
  for (const std::string& bad : {std::string(), std::string(1401, 'x')}) {
    SCOPED_TRACE(bad.size());
    UdpListener next(0);
    next.SendTo(11185, bad);
    ASSERT_TRUE(Readable(channels[0].server.socket));
    RunPass();
    // An unmoved peer would send the box data elsewhere, and the wait below would last the hang bound.
    ASSERT_EQ(ntohs(channels[0].peer.sin_port), next.Port());
    EXPECT_EQ(BoxDataAt(next, std::string("\x00" "back", 5)), std::string("\x00" "back", 5));
  }
}

namespace {
// A sender no socket of the gateway accepts: not the local host, and not the box's "ip":"port".
sockaddr_in Stranger() {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = inet_addr("198.51.100.2");
  from.sin_port = htons(BOX);
  return from;
}
}  // namespace

// Datagrams from strangers waiting in front of an accepted sender's cost it nothing: the pass drops
// as many as it may and still serves the accepted datagram behind them, at every socket, with no
// log and no effect of theirs (a stranger's request is not answered, its data becomes no peer).
TEST_F(MainLoopTest, DatagramsFromStrangersNeverCostAnAcceptedSenderItsTurn) {
  ASSERT_NO_FATAL_FAILURE(OpenPortZeroBesideTheBox());
  struct Case {
    const char* socket;
    std::function<SOCKET()> handle;
    std::function<void()> send;
    std::function<std::optional<std::string>()> served;
    std::string expected;
    std::vector<std::string> lines;
  } cases[] = {
      {"settings", [] { return settingsSocket->socket; }, [&] { driver->SendTo(UDP_PORT_SETTINGS, PackedSettingsRequest(3)); },
       [&] { return driver->Next(); }, PackedSettings(settingsRecords[0]), {}},
      {"box", [] { return boxSocket.socket; }, [&] { box->Send(std::string("\x08" "ack", 4)); }, [&] { return acks->Next(); },
       std::string("\x08" "ack", 4), {"[GATEWAY] CW ACK from KVT-Box. Forwarding to KVT-Client 08 61 63 6B "}},
      {"port 0", [] { return channels[0].server.socket; }, [&] { driver->SendTo(11185, std::string("\x00" "FA;", 4)); },
       [&] { return box->Next(HANG_MS); }, std::string("\x00" "FA;", 4), {}},
      {"CW", [] { return forwarder->cwSocket.socket; }, [&] { driver->SendTo(UDP_PORT_CW, CW); },
       [&] { return box->Next(HANG_MS); }, CW, {CW_IN, CW_OUT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket);
    FakeSocketLayer layer;
    DebugLinesSoFar(sink);
    c.send();
    ASSERT_TRUE(Readable(c.handle()));
    layer.ForeignDatagrams(c.handle(), Stranger(), MAX_FOREIGN_DROPS_PER_PASS - 1);
    RunPass();
    EXPECT_FALSE(Readable(c.handle(), 0)) << "the accepted datagram still waits behind the strangers'";
    EXPECT_EQ(c.served(), c.expected);
    EXPECT_EQ(layer.Receives(c.handle()), MAX_FOREIGN_DROPS_PER_PASS);
    EXPECT_EQ(DebugLinesSoFar(sink), c.lines);
    EXPECT_NE(channels[0].peer.sin_addr.s_addr, Stranger().sin_addr.s_addr) << "a stranger became the peer";
  }
  EXPECT_EQ(ntohs(channels[0].peer.sin_port), driver->Port());
}

// However many datagrams strangers send, a pass drops a bounded number at each socket and ends:
// an endless flood at every socket that reads datagrams holds no pass, and what an accepted sender
// sends to a socket without a flood is served at once.
TEST_F(MainLoopTest, AnEndlessFloodFromStrangersLeavesEveryPassBounded) {
  ASSERT_NO_FATAL_FAILURE(OpenPortZeroBesideTheBox());
  registry.Dword("com1_mode", 1);
  registry.Dword("com1_port", 4);
  RunPass();
  ASSERT_TRUE(channels[1].server.IsOpen());
  SteppedClock clock;
  FakeSocketLayer layer;
  const SOCKET flooded[] = {settingsSocket->socket, boxSocket.socket, channels[0].server.socket,
                            forwarder->cwSocket.socket};
  for (SOCKET s : flooded) layer.ForeignDatagrams(s, Stranger(), FakeSocketLayer::FLOOD);
  DebugLinesSoFar(sink);
  for (int pass = 1; pass <= 3; ++pass) {
    SCOPED_TRACE(pass);
    driver->SendTo(11186, std::string("\x00" "IF;", 4));
    ASSERT_TRUE(Readable(channels[1].server.socket));
    RunPass();
    EXPECT_EQ(clock.Pauses(), static_cast<uint64_t>(pass)) << "the pass did not end";
    for (SOCKET s : flooded) EXPECT_EQ(layer.Receives(s), pass * MAX_FOREIGN_DROPS_PER_PASS);
    EXPECT_EQ(box->Next(HANG_MS), std::string("\x03" "IF;", 4)) << "gateway port 1's data is held up";
  }
  EXPECT_TRUE(DebugLinesSoFar(sink).empty());
  EXPECT_TRUE(PeerAddressIsZero(channels[0].peer));
}

// A port's peer that a driver's data link claimed (its announcement at open: an empty datagram)
// stays where it is across the driver's settings requests, which come from another socket; only
// a port that has heard from no data link yet sends its box data to the requester. A new data
// link (the next open) claims it again.
TEST_F(MainLoopTest, APeerClaimedByADataLinkStaysAcrossSettingsAnswers) {
  ASSERT_NO_FATAL_FAILURE(OpenPortZeroBesideTheBox());
  const auto servePeer = [&](UdpListener& from, uint16_t to, const std::string& datagram) {
    from.SendTo(to, datagram);
    EXPECT_TRUE(Readable(to == UDP_PORT_SETTINGS ? settingsSocket->socket : channels[0].server.socket));
    RunPass();
    if (to == UDP_PORT_SETTINGS) {
      EXPECT_EQ(from.Next().value_or("").size(), GATEWAY_SETTINGS_SIZE) << "answered";
    }
    return ntohs(channels[0].peer.sin_port);
  };
  UdpListener settingsLink(0), firstData(0), laterSettings(0), nextData(0);
  EXPECT_EQ(servePeer(settingsLink, UDP_PORT_SETTINGS, PackedSettingsRequest(3)), settingsLink.Port())
      << "no data link yet: the requester";
  EXPECT_EQ(servePeer(firstData, 11185, ""), firstData.Port()) << "the data link's announcement";
  EXPECT_EQ(servePeer(laterSettings, UDP_PORT_SETTINGS, PackedSettingsRequest(3)), firstData.Port())
      << "a later request moved the data link's peer";
  EXPECT_EQ(BoxDataAt(firstData, std::string("\x00" "IF;", 4)), std::string("\x00" "IF;", 4)) << "box data at the data link";
  EXPECT_EQ(servePeer(nextData, 11185, ""), nextData.Port()) << "the next open's data link";
}

// A gateway port that moves to another COM number serves another driver: it starts with no peer
// and no claim, as a newly opened port. The old number's data link gets none of its box data, the
// new number's first settings answer points the box data at its requester, and the new number's
// data link claims it. A change of Mode alone, or a port disabled and enabled again on its number,
// keeps the driver it has.
TEST_F(MainLoopTest, APortMovedToAnotherComNumberForgetsTheOldNumbersDriver) {
  ASSERT_NO_FATAL_FAILURE(OpenPortZeroBesideTheBox());
  struct Step {
    int32_t mode, port;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;  // one pass each, from COM3 in Mode 1
    bool moved;
  } cases[] = {
      {"another COM number", {{1, 7}}, true},
      {"another COM number while disabled", {{0, 3}, {0, 7}, {1, 7}}, true},
      {"another Mode", {{2, 3}}, false},
      {"disabled and enabled again", {{0, 3}, {1, 3}}, false},
  };
  const auto configure = [&](Step step) {
    registry.Dword("com0_mode", static_cast<uint32_t>(step.mode));
    registry.Dword("com0_port", static_cast<uint32_t>(step.port));
    settingsRecords[0].Mode = step.mode;  // as the client's settings load would
    settingsRecords[0].Port = step.port;
    RunPass();
  };
  const std::string data("\x00" "IF;", 4);
  // The port's peer points at `at` and box data sent now arrives there (a peer that points
  // elsewhere fails at once rather than after the hang bound).
  const auto reaches = [&](UdpListener& at) {
    return channels[0].peer.sin_port == htons(at.Port()) && BoxDataAt(at, data) == data;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    configure({1, 3});
    ASSERT_TRUE(channels[0].server.IsOpen());
    UdpListener oldData(0);
    oldData.SendTo(ComDataPort(3), "");  // the COM3 driver's data link announces itself
    ASSERT_TRUE(Readable(channels[0].server.socket));
    RunPass();
    ASSERT_TRUE(reaches(oldData)) << "box data at COM3's data link";
    for (const Step& step : c.steps) configure(step);
    ASSERT_TRUE(channels[0].server.IsOpen());
    if (!c.moved) {
      EXPECT_TRUE(reaches(oldData)) << "the port lost its driver";
      continue;
    }
    DebugLinesSoFar(sink);
    box->Send(data);
    ASSERT_TRUE(Readable(boxSocket.socket));
    RunPass();
    EXPECT_EQ(DebugLinesSoFar(sink), std::vector<std::string>{"[GATEWAY] COM7 has no driver address yet: box data dropped"});
    EXPECT_FALSE(Readable(oldData.Socket(), 0)) << "COM7's box data went to COM3's data link";
    UdpListener newSettings(0), newData(0);
    newSettings.SendTo(UDP_PORT_SETTINGS, PackedSettingsRequest(7));
    ASSERT_TRUE(Readable(settingsSocket->socket));
    RunPass();
    ASSERT_EQ(newSettings.Next().value_or("").size(), GATEWAY_SETTINGS_SIZE) << "answered";
    EXPECT_TRUE(reaches(newSettings)) << "box data at the requester of COM7's settings";
    newData.SendTo(ComDataPort(7), "");
    ASSERT_TRUE(Readable(channels[0].server.socket));
    RunPass();
    EXPECT_TRUE(reaches(newData)) << "box data at COM7's data link";
    // Handed on in order: a copy sent to COM3's data link before would be there by now.
    EXPECT_FALSE(Readable(oldData.Socket(), 0));
  }
}
