// The real KVTGateway.exe under Wine, in the private network namespace: start-up, settings
// answers, relay in both directions, CW, bad datagrams, strangers, registry changes, WM_QUIT,
// and a burst.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "GatewayProcess.h"

namespace {

constexpr uint16_t PORT0 = 11185, PORT1 = 11186, PORT2 = 11187;  // COM3, COM4, COM5
constexpr UINT COMSTATE = 0xA121, VERSION = 0xA122;
const std::vector<ClientMessage> STARTUP_MESSAGES = {
    {COMSTATE, 0, 1}, {COMSTATE, 1, 1}, {COMSTATE, 2, 1}, {VERSION, 0x100, 6}};

std::string Datagram(uint8_t kind, const std::string& data) { return std::string(1, static_cast<char>(kind)) + data; }

uint16_t SenderPort(const sockaddr_in& a) { return ntohs(a.sin_port); }
std::string SenderAddress(const sockaddr_in& a) { return inet_ntoa(a.sin_addr); }

GatewaySettings Record(int32_t debug, int32_t port, int32_t mode, int32_t timeout, int32_t control) {
  GatewaySettings s;
  s.Debug = debug;
  s.Port = port;
  s.Mode = mode;
  s.Timeout = timeout;
  s.ControlID = control;
  return s;
}

}  // namespace

// --- start-up

TEST_F(GatewayTest, PortStatesThenVersionAtStartUp) {
  registry.Dword("com1_mode", 0);
  ASSERT_TRUE(Start());
  Settle();  // later passes tell the window nothing new
  const std::vector<ClientMessage> expected = {
      {COMSTATE, 0, 1}, {COMSTATE, 1, 0}, {COMSTATE, 2, 1}, {VERSION, 0x100, 6}};
  EXPECT_EQ(client->Messages(), expected);
}

TEST_F(GatewayTest, ASecondInstanceEndsAtOnce) {
  ASSERT_TRUE(Start());
  GatewayProcess second;
  ASSERT_TRUE(second.Started());
  EXPECT_EQ(second.WaitForExit(), 0);
  EXPECT_EQ(client->Messages(), STARTUP_MESSAGES);
  DriverPort driver;
  driver.SendTo(UDP_PORT_SETTINGS, PackedSettingsRequest(3));
  EXPECT_TRUE(driver.Next().has_value()) << "the first instance still serves";
}

TEST_F(GatewayTest, ABoxPortHeldWithoutSharingEndsTheGatewayAtStartUp) {
  SOCKET holder = HoldPort(BOX_PORT);
  ASSERT_NE(holder, INVALID_SOCKET);
  client = std::make_unique<ClientWindow>();
  gateway = std::make_unique<GatewayProcess>();
  EXPECT_EQ(gateway->WaitForExit(), 0);
  EXPECT_TRUE(client->Messages().empty());
  // The port sockets it had opened are closed again (the wineserver frees an ended process's
  // sockets a moment after its exit is reported).
  EXPECT_TRUE(WaitForUdpPortFree(PORT0));
  SOCKET port = HoldPort(PORT0);
  EXPECT_NE(port, INVALID_SOCKET);
  closesocket(port);
  closesocket(holder);
}

TEST_F(GatewayTest, ASettingsPortHeldAtStartUpIsTakenOnceFreed) {
  SOCKET holder = HoldPort(UDP_PORT_SETTINGS);
  ASSERT_NE(holder, INVALID_SOCKET);
  ASSERT_TRUE(Start());
  closesocket(holder);
  DriverPort driver;
  // Retried no more than once a second: ask until an answer comes.
  EXPECT_TRUE(kvttest::WaitUntil(
      [&] {
        driver.SendTo(UDP_PORT_SETTINGS, PackedSettingsRequest(3));
        return driver.Next(100).has_value();
      },
      "a settings answer"));
}

TEST_F(GatewayTest, TheLogStreamStaysSilentWhenDebugGateWasOffAtStart) {
  registry.Dword("debugGate", 0);
  ASSERT_TRUE(Start());
  LogClient log;
  ASSERT_TRUE(log.Connected());
  registry.Dword("debugGate", 1);
  registry.Dword("newsettings", 1);  // debug lines follow from this load on
  EXPECT_TRUE(WaitForValue("newsettings", 0));
  EXPECT_FALSE(Settle().empty());
  DriverPort driver;
  driver.SendTo(UDP_PORT_SETTINGS, PackedSettingsRequest(3));  // a "REQUEST from COMUDP" line if enabled
  EXPECT_TRUE(driver.Next().has_value());
  // A disabled stream has no line to mark its end with; the answer above shows the request was
  // served, and its line would have been sent before the answer.
  EXPECT_EQ(log.Read(300), "");
}

TEST_F(GatewayTest, TheLogStreamCarriesLinesWhenDebugGateWasOnAtStart) {
  ASSERT_TRUE(Start());
  LogClient log;
  ASSERT_TRUE(log.Connected());
  WaitUntilServed(log);
  DriverPort driver;
  driver.SendTo(UDP_PORT_SETTINGS, PackedSettingsRequest(3));
  EXPECT_TRUE(driver.Next().has_value());
  const std::string lines = log.ReadUntil(" to COM3\r\n");
  EXPECT_NE(lines.find(": REQUEST from COMUDP\r\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find(": KVTGateway Sending setting[0]=Port=3, Mode=1, Timeout=40, Term=00.00, Debug=0, ControlID=2 to COM3\r\n"),
            std::string::npos)
      << lines;
}

// --- settings requests

TEST_F(GatewayTest, ASettingsRequestGetsTheExact32BytesWithTheControlValue) {
  registry.Dword("debug", 1);
  registry.Dword("DebugCOM0", 1);
  registry.Text("com0_terminator", "0D0A");
  registry.Dword("com1_timeout", 7);
  ASSERT_TRUE(Start());
  DriverPort driver;
  driver.SendTo(UDP_PORT_SETTINGS, PackedSettingsRequest(3));
  GatewaySettings expected = Record(1, 3, 1, 40, 2);
  expected.Term[0] = 0x0D;
  expected.Term[1] = 0x0A;
  EXPECT_EQ(driver.Next(), PackedSettings(expected));
  EXPECT_EQ(SenderPort(driver.LastSender()), UDP_PORT_SETTINGS);

  registry.Dword("control", 4);  // read again at every pass
  Settle();
  driver.SendTo(UDP_PORT_SETTINGS, PackedSettingsRequest(4));
  EXPECT_EQ(driver.Next(), PackedSettings(Record(0, 4, 2, 7, 4)));
}

TEST_F(GatewayTest, RequestsThatGetNoAnswer) {
  registry.Dword("com1_mode", static_cast<uint32_t>(-1));
  registry.Dword("com2_mode", 0);
  ASSERT_TRUE(Start());
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"3 bytes", std::string("\x03\x00\x00", 3)},
      {"5 bytes", std::string("\x03\x00\x00\x00\x00", 5)},
      {"unknown port", PackedSettingsRequest(9)},
      {"Mode -1", PackedSettingsRequest(4)},
      {"Mode 0", PackedSettingsRequest(5)},
  };
  DriverPort driver;
  const std::string answer = PackedSettings(Record(0, 3, 1, 40, 2));
  for (const Case& c : cases) {
    // Requests are served in order: an answer to the bad one would come before the good one's.
    driver.SendTo(UDP_PORT_SETTINGS, c.request);
    driver.SendTo(UDP_PORT_SETTINGS, PackedSettingsRequest(3));
    EXPECT_EQ(driver.Next(), answer) << c.what;
  }
  registry.Dword("connected", 0);
  Settle();
  driver.SendTo(UDP_PORT_SETTINGS, PackedSettingsRequest(3));
  Settle();  // two more passes, connected 0
  EXPECT_FALSE(driver.Next(0).has_value()) << "while connected is 0";
  registry.Dword("connected", 1);
  EXPECT_EQ(driver.Next(), answer) << "the waiting request is served once connected";
}

// --- relay

TEST_F(GatewayTest, DriverDataLeavesForTheBoxStampedByPortFromTheBoxPort) {
  ASSERT_TRUE(Start());
  DriverPort d0, d1, d2;
  d0.SendTo(PORT0, Datagram(0x55, "FA;"));
  d1.SendTo(PORT1, Datagram(0x00, "IF;"));
  d2.SendTo(PORT2, Datagram(0x07, std::string(1399, 'z')));
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto d = box->Next(HANG_MS);
    ASSERT_TRUE(d.has_value());
    got.push_back(*d);
    EXPECT_EQ(SenderPort(box->LastSender()), BOX_PORT);
    EXPECT_EQ(SenderAddress(box->LastSender()), "127.0.0.1");
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{Datagram(0, "FA;"), Datagram(3, "IF;"), Datagram(6, std::string(1399, 'z'))}));
}

TEST_F(GatewayTest, BoxKindsAreRoutedByTheirKind) {
  ASSERT_TRUE(Start());
  LogClient log;
  ASSERT_TRUE(log.Connected());
  WaitUntilServed(log);
  DriverPort d0, d1, d2;
  Introduce(d0, PORT0);
  Introduce(d1, PORT1);
  Introduce(d2, PORT2);
  UdpListener acks(UDP_PORT_CW_ACK);
  ASSERT_TRUE(acks.Bound());
  for (int kind : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 255}) box->Send(Datagram(static_cast<uint8_t>(kind), "k"));
  // The box datagrams are dispatched in order: an "end" behind them closes each listener's list.
  for (int kind : {0, 3, 6, 8}) box->Send(Datagram(static_cast<uint8_t>(kind), "end"));
  auto until = [](UdpListener& l, uint8_t kind) {
    std::vector<std::string> got;
    while (auto d = l.Next()) {
      if (*d == Datagram(kind, "end")) break;
      got.push_back(*d);
    }
    return got;
  };
  EXPECT_EQ(until(d0, 0), std::vector<std::string>{Datagram(0, "k")});
  EXPECT_EQ(until(d1, 3), (std::vector<std::string>{Datagram(3, "k"), Datagram(4, "k")}));
  EXPECT_EQ(until(d2, 6), std::vector<std::string>{Datagram(6, "k")});
  EXPECT_EQ(until(acks, 8), std::vector<std::string>{Datagram(8, "k")});
  const std::string lines = log.ReadUntil("RX UDP_MSG_CW: 08 65 6E 64 \r\n");
  for (const char* text : {"RX UDP_MSG_IN_OUTPUT (not supported): 01 6B \r\n", "RX UDP_MSG_CONNECTION (not supported): 02 6B \r\n",
                           "RX UDP_MSG_KEYER  (not supported): 05 6B \r\n", "RX UDP_MSG_ICOM_MIC (not supported): 07 6B \r\n",
                           "RX UDP_MSG_CW: 08 6B \r\n"})
    EXPECT_NE(lines.find(text), std::string::npos) << text << " in\n" << lines;
}

TEST_F(GatewayTest, BoxDataForAPortWithoutDriverAddressIsNotSent) {
  ASSERT_TRUE(Start());
  Settle();
  box->Send(Datagram(0, "early"));
  WaitForLine("[GATEWAY] COM3 has no driver address yet: box data dropped");
  EXPECT_TRUE(Settle().empty()) << "only that line";
  DriverPort d0;  // the port's socket was not reopened: it still takes driver data
  Introduce(d0, PORT0);
  box->Send(Datagram(0, "late"));
  EXPECT_EQ(d0.Next(), Datagram(0, "late"));
}

// A settings answer points the port's box data at the requester only until a driver's data link
// has been heard on the port's socket (a driver announces it at every open); after that the
// driver's settings requests, which come from another socket, leave it there.
TEST_F(GatewayTest, ASettingsAnswerMovesOnlyAPeerNoDataLinkHasClaimed) {
  ASSERT_TRUE(Start());
  DriverPort data, settings;
  settings.SendTo(UDP_PORT_SETTINGS, PackedSettingsRequest(3));
  ASSERT_TRUE(settings.Next().has_value());
  box->Send(Datagram(0, "to settings"));
  EXPECT_EQ(settings.Next(), Datagram(0, "to settings")) << "the answered socket is the first peer";
  Introduce(data, PORT0);  // data from one socket makes it the peer
  box->Send(Datagram(0, "to data"));
  EXPECT_EQ(data.Next(), Datagram(0, "to data"));
  settings.SendTo(UDP_PORT_SETTINGS, PackedSettingsRequest(3));  // the driver asks again
  ASSERT_TRUE(settings.Next().has_value());
  box->Send(Datagram(0, "still to data"));
  EXPECT_EQ(data.Next(), Datagram(0, "still to data")) << "the answer moved the data link's peer";
  // Box datagrams are handed on in order: once the next one is at the peer, a copy of the one
  // before sent to the settings socket would be waiting there.
  box->Send(Datagram(0, "marker"));
  EXPECT_EQ(data.Next(), Datagram(0, "marker"));
  EXPECT_FALSE(settings.Next(0).has_value());
}

// The client moves gateway port 0 from COM3 to COM6 while the box talks: the port serves another
// driver from then on, so COM3's data link, which had claimed it, gets nothing more; box data is
// dropped until COM6's settings answer and then its data link take it, as on a port newly opened.
TEST_F(GatewayTest, APortMovedToAnotherComNumberSendsNothingToTheOldNumbersDataLink) {
  ASSERT_TRUE(Start());
  DriverPort com3, com6Settings, com6Data;
  const std::pair<const char*, DriverPort*> drivers[] = {
      {"COM3's data link", &com3}, {"COM6's requester", &com6Settings}, {"COM6's data link", &com6Data}};
  // The driver socket that box data sent now reaches (at once, also when it is the wrong one).
  const auto reachedBy = [&](const std::string& text) {
    box->Send(Datagram(0, text));
    std::string at;
    EXPECT_TRUE(kvttest::WaitUntil(
        [&] {
          for (const auto& [name, socket] : drivers)
            if (auto got = socket->Next(0)) at = name + std::string(*got == Datagram(0, text) ? "" : " (other data)");
          return !at.empty();
        },
        "\"" + text + "\" at a driver socket"));
    return at;
  };
  Introduce(com3, PORT0);
  EXPECT_EQ(reachedBy("to COM3"), "COM3's data link");
  registry.Dword("com0_port", 6);
  registry.Dword("newsettings", 1);
  EXPECT_TRUE(WaitForValue("newsettings", 0));
  Settle();  // the port has moved
  box->Send(Datagram(0, "after the move"));
  const std::string dropped = "[GATEWAY] COM6 has no driver address yet: box data dropped";
  std::optional<std::string> atCom3;
  EXPECT_TRUE(kvttest::WaitUntil([&] { return (atCom3 = com3.Next(0)) || sink->Next(0) == dropped; }, dropped));
  EXPECT_FALSE(atCom3.has_value()) << "COM6's box data went to COM3's data link";
  com6Settings.SendTo(UDP_PORT_SETTINGS, PackedSettingsRequest(6));
  EXPECT_EQ(com6Settings.Next(), PackedSettings(Record(0, 6, 1, 40, 2)));
  EXPECT_EQ(reachedBy("to COM6's requester"), "COM6's requester");
  Introduce(com6Data, ComDataPort(6));
  EXPECT_EQ(reachedBy("to COM6's data link"), "COM6's data link");
}

TEST_F(GatewayTest, WhileDisconnectedNothingIsReadOrRelayedAndItAllWaits) {
  ASSERT_TRUE(Start());
  DriverPort d0;
  Introduce(d0, PORT0);
  UdpListener acks(UDP_PORT_CW_ACK);
  ASSERT_TRUE(acks.Bound());
  registry.Dword("connected", 0);
  Settle();
  box->Send(Datagram(0, "box data"));
  box->Send(Datagram(8, "ack"));
  d0.SendTo(PORT0, Datagram(0, "port data"));
  // The box sends in order: once its fence is here, both datagrams wait at the gateway.
  UdpListener fence(0);
  box->Send("fence", BoxSimulator::From::Box, "127.0.0.1", fence.Port());
  ASSERT_EQ(fence.Next(), "fence");
  Settle();
  EXPECT_FALSE(d0.Next(0).has_value()) << "no box datagram is read";
  EXPECT_FALSE(acks.Next(0).has_value()) << "a CW acknowledgement waits";
  // CW still goes while disconnected, behind anything relayed before it.
  const std::string cw("\x08\x01\x02\x03\x04\x05\x06", 7);
  d0.SendTo(UDP_PORT_CW, cw);
  EXPECT_EQ(box->Next(HANG_MS), cw) << "no port datagram is relayed";
  registry.Dword("connected", 1);
  EXPECT_EQ(d0.Next(), Datagram(0, "box data"));
  EXPECT_EQ(acks.Next(), Datagram(8, "ack"));
  EXPECT_EQ(box->Next(HANG_MS), Datagram(0, "port data"));
}

TEST_F(GatewayTest, AChangeOfIpAloneRedirectsTheRelay) {
  ASSERT_TRUE(Start());
  // 127.0.0.3:BOX_PORT is taken by the first box's sender for "other address".
  BoxSimulator other("127.0.0.4", BOX_PORT);
  ASSERT_TRUE(other.Ready());
  registry.Text("ip", "127.0.0.4");
  Settle();
  DriverPort d0;
  d0.SendTo(PORT0, Datagram(0, "redirected"));
  EXPECT_EQ(other.Next(HANG_MS), Datagram(0, "redirected"));
  other.Send(Datagram(0, "from the new box"));
  EXPECT_EQ(d0.Next(), Datagram(0, "from the new box"));
  box->Send(Datagram(0, "from the old box"));
  UdpListener fence(0);  // once the old box's fence is here, its datagram waits at the gateway
  box->Send("fence", BoxSimulator::From::Box, "127.0.0.1", fence.Port());
  ASSERT_EQ(fence.Next(), "fence");
  other.Send(Datagram(0, "marker"));
  EXPECT_EQ(d0.Next(), Datagram(0, "marker")) << "the old box is no longer the accepted sender";
}

// --- CW

TEST_F(GatewayTest, CwFromTheClientGoesToTheBoxAlsoWhileDisconnected) {
  registry.Dword("connected", 0);
  ASSERT_TRUE(Start());
  DriverPort cw;
  const std::string message("\x08\x01\x02\x03\x04\x05\x06", 7);
  cw.SendTo(UDP_PORT_CW, message);
  EXPECT_EQ(box->Next(HANG_MS), message);
  EXPECT_EQ(SenderPort(box->LastSender()), BOX_PORT);
  cw.SendTo(UDP_PORT_CW, message.substr(0, 6));
  cw.SendTo(UDP_PORT_CW, "\x03" + message.substr(1));
  cw.SendTo(UDP_PORT_CW, message + "x");
  cw.SendTo(UDP_PORT_CW, "");
  const std::string last("\x08\x09\x09\x09\x09\x09\x09", 7);
  cw.SendTo(UDP_PORT_CW, last);
  // Taken in order: the first to reach the box shows that none of the bad ones went.
  EXPECT_EQ(box->Next(HANG_MS), last) << "bad datagrams are not sent and leave the CW socket open";
}

TEST_F(GatewayTest, CwAcknowledgementsReachTheClientWhole) {
  ASSERT_TRUE(Start());
  UdpListener acks(UDP_PORT_CW_ACK);
  const std::string longest = Datagram(8, std::string(1399, 'a'));
  box->Send("\x08");
  box->Send(longest);
  EXPECT_EQ(acks.Next(), "\x08");
  EXPECT_EQ(acks.Next(), longest);
}

// --- robustness

TEST_F(GatewayTest, EmptyAndOversizeDatagramsOnEverySocketChangeNothing) {
  ASSERT_TRUE(Start());
  DriverPort d0, cw;
  Introduce(d0, PORT0);
  const std::string oversize(1401, '\x00');
  for (uint16_t port : {UDP_PORT_SETTINGS, UDP_PORT_CW, PORT0, PORT1, PORT2}) {
    d0.SendTo(port, "");
    d0.SendTo(port, oversize);
  }
  box->Send("");
  box->Send(oversize);
  std::vector<std::string> lines;
  ASSERT_TRUE(kvttest::WaitUntil(
      [&] {
        if (auto line = sink->Next(10)) lines.push_back(*line);
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                 return l.find("datagram dropped") != std::string::npos || l.find("bytes dropped") != std::string::npos;
               }) >= 12;
      },
      "the twelve drop lines"));
  const struct {
    std::string source, size;
  } sockets[] = {{"Settings request", "4"}, {"CW from KVT-Client", "7"}, {"COM3 read", "1400"},
                 {"COM4 read", "1400"},     {"COM5 read", "1400"},        {"KVTBOX read", "1400"}};
  for (const auto& s : sockets)
    for (const std::string& line : {"[GATEWAY] " + s.source + ": empty datagram dropped",
                                    "[GATEWAY] " + s.source + ": datagram over " + s.size + " bytes dropped"})
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;

  // Each socket still serves, and the first thing through each shows nothing went before it.
  d0.SendTo(UDP_PORT_SETTINGS, PackedSettingsRequest(3));
  EXPECT_EQ(d0.Next().value_or("").size(), GATEWAY_SETTINGS_SIZE);
  d0.SendTo(PORT0, Datagram(0, "after"));
  EXPECT_EQ(box->Next(HANG_MS), Datagram(0, "after"));
  box->Send(Datagram(0, "back"));
  EXPECT_EQ(d0.Next(), Datagram(0, "back"));
  cw.SendTo(UDP_PORT_CW, std::string("\x08\x01\x02\x03\x04\x05\x06", 7));
  EXPECT_EQ(box->Next(HANG_MS), std::string("\x08\x01\x02\x03\x04\x05\x06", 7));
}

TEST_F(GatewayTest, StrangersAndAWrongBoxAddressHaveNoEffect) {
  ASSERT_TRUE(Start());
  SecondHost remote;
  ASSERT_TRUE(remote.Up()) << "cannot make the second network namespace";
  ASSERT_EQ(remote.UdpReachesUs(), "probe") << "the second host's datagrams must reach this host";
  DriverPort d0;
  Introduce(d0, PORT0);
  // From another host: a settings request (it would move port 0's peer), port data and CW.
  ASSERT_TRUE(remote.SendUdp(UDP_PORT_SETTINGS, PackedSettingsRequest(3)));
  ASSERT_TRUE(remote.SendUdp(PORT0, Datagram(0, "stranger")));
  ASSERT_TRUE(remote.SendUdp(UDP_PORT_CW, std::string("\x08\x01\x02\x03\x04\x05\x06", 7)));
  // To the box port, but not from "ip":"port".
  box->Send(Datagram(0, "other port"), BoxSimulator::From::OtherPort);
  box->Send(Datagram(0, "other address"), BoxSimulator::From::OtherAddress);
  // Everything above waits at the gateway before what follows; the first datagram through each
  // way shows that none of it went anywhere.
  box->Send(Datagram(0, "from the box"));
  EXPECT_EQ(d0.Next(), Datagram(0, "from the box")) << "port 0's peer is still the local driver";
  d0.SendTo(PORT0, Datagram(0, "to the box"));
  EXPECT_EQ(box->Next(HANG_MS), Datagram(0, "to the box"));
}

// --- registry changes and WM_QUIT

TEST_F(GatewayTest, NewSettingsReloadsAndIsReset) {
  ASSERT_TRUE(Start());
  client->Clear();
  registry.Dword("com0_timeout", 77);
  registry.Dword("newsettings", 1);
  EXPECT_TRUE(WaitForValue("newsettings", 0));
  EXPECT_TRUE(client->WaitForCount(4, HANG_MS));
  Settle();
  EXPECT_EQ(client->Messages(), STARTUP_MESSAGES);
  DriverPort driver;
  driver.SendTo(UDP_PORT_SETTINGS, PackedSettingsRequest(3));
  EXPECT_EQ(driver.Next(), PackedSettings(Record(0, 3, 1, 77, 2)));
}

TEST_F(GatewayTest, AChangeOfPortRebindsTheBoxSocket) {
  ASSERT_TRUE(Start());
  BoxSimulator other(BOX_ADDRESS, OTHER_BOX_PORT);
  ASSERT_TRUE(other.Ready());
  registry.Dword("port", OTHER_BOX_PORT);
  Settle();
  DriverPort d0;
  d0.SendTo(PORT0, Datagram(0, "moved"));
  EXPECT_EQ(other.Next(HANG_MS), Datagram(0, "moved"));
  EXPECT_EQ(SenderPort(other.LastSender()), OTHER_BOX_PORT);
  other.Send(Datagram(0, "answer"));
  EXPECT_EQ(d0.Next(), Datagram(0, "answer"));
}

TEST_F(GatewayTest, WmQuitClosesTheSocketsAndThePortsComeBack) {
  ASSERT_TRUE(Start());
  registry.Dword("connected", 0);
  Settle();
  HWND window = FindWindowA(nullptr, "KVTGateway");
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(PostMessageA(window, WM_QUIT, 0, 0));
  for (uint16_t port : {PORT0, PORT1, PORT2}) {
    EXPECT_TRUE(WaitForUdpPortFree(port)) << port << " is closed";
    SOCKET s = HoldPort(port);
    EXPECT_NE(s, INVALID_SOCKET) << port << " is closed";
    closesocket(s);
  }
  registry.Dword("connected", 1);
  Settle();
  for (uint16_t port : {PORT0, PORT1, PORT2}) {
    SOCKET s = HoldPort(port);
    EXPECT_EQ(s, INVALID_SOCKET) << port << " is back";
    if (s != INVALID_SOCKET) closesocket(s);
  }
  DriverPort d0;
  d0.SendTo(PORT0, Datagram(0, "box closed"));
  // A whole pass runs after the send, and the box reports in order: what that pass relayed is at
  // the box before its marker.
  Settle();
  EXPECT_EQ(BoxReceivedSoFar(), std::vector<std::string>{}) << "the box socket stays closed";
  BoxSimulator other(BOX_ADDRESS, OTHER_BOX_PORT);
  ASSERT_TRUE(other.Ready());
  registry.Dword("port", OTHER_BOX_PORT);  // until "ip" or "port" changes
  Settle();
  d0.SendTo(PORT0, Datagram(0, "box open"));
  EXPECT_EQ(other.Next(HANG_MS), Datagram(0, "box open"));
}

// --- burst

TEST_F(GatewayTest, ABurstOf500DriverDatagramsReachesTheBoxCompleteAndInOrder) {
  ASSERT_TRUE(Start());
  DriverPort d0;
  for (int i = 0; i < 500; ++i) d0.SendTo(PORT0, Datagram(0, "seq " + std::to_string(i)));
  std::vector<std::string> got;
  while (got.size() < 500) {
    auto d = box->Next(HANG_MS);
    if (!d) break;
    got.push_back(*d);
  }
  ASSERT_EQ(got.size(), 500u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(got[i], Datagram(0, "seq " + std::to_string(i))) << i;
}
