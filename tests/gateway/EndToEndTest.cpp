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
// Long enough for the gateway to see a registry change or a window message: a pass takes a few
// milliseconds, more on a loaded machine.
constexpr DWORD SETTLE_MS = 400;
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
  Sleep(300);  // later passes tell the window nothing new
  const std::vector<ClientMessage> expected = {
      {COMSTATE, 0, 1}, {COMSTATE, 1, 0}, {COMSTATE, 2, 1}, {VERSION, 0x100, 6}};
  EXPECT_EQ(client->Messages(), expected);
}

TEST_F(GatewayTest, ASecondInstanceEndsAtOnce) {
  ASSERT_TRUE(Start());
  GatewayProcess second;
  ASSERT_TRUE(second.Started());
  EXPECT_EQ(second.WaitForExit(5000), 0);
  EXPECT_EQ(client->Messages(), STARTUP_MESSAGES);
  DriverPort driver;
  driver.SendTo(UDP_PORT_SETTINGS, SettingsRequest(3));
  EXPECT_TRUE(driver.Next(1000).has_value()) << "the first instance still serves";
}

TEST_F(GatewayTest, ABoxPortHeldWithoutSharingEndsTheGatewayAtStartUp) {
  SOCKET holder = HoldPort(BOX_PORT);
  ASSERT_NE(holder, INVALID_SOCKET);
  client = std::make_unique<ClientWindow>();
  gateway = std::make_unique<GatewayProcess>();
  EXPECT_EQ(gateway->WaitForExit(10000), 0);
  EXPECT_TRUE(client->Messages().empty());
  // The port sockets it had opened are closed again (the wineserver frees an ended process's
  // sockets a moment after its exit is reported).
  EXPECT_TRUE(WaitForUdpPortFree(PORT0, 2000));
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
  std::optional<std::string> answer;
  for (int i = 0; i < 30 && !answer; ++i) {  // retried no more than once a second
    driver.SendTo(UDP_PORT_SETTINGS, SettingsRequest(3));
    answer = driver.Next(100);
  }
  EXPECT_TRUE(answer.has_value());
}

TEST_F(GatewayTest, TheLogStreamStaysSilentWhenDebugGateWasOffAtStart) {
  registry.Dword("debugGate", 0);
  ASSERT_TRUE(Start());
  LogClient log;
  ASSERT_TRUE(log.Connected());
  UdpListener sink(UDP_PORT_DEBUG);
  registry.Dword("debugGate", 1);
  registry.Dword("newsettings", 1);  // debug lines follow from this load on
  EXPECT_TRUE(WaitForValue("newsettings", 0, 2000));
  EXPECT_FALSE(sink.Drain(300).empty());
  DriverPort driver;
  driver.SendTo(UDP_PORT_SETTINGS, SettingsRequest(3));  // a "REQUEST from COMUDP" line if enabled
  EXPECT_TRUE(driver.Next(1000).has_value());
  EXPECT_EQ(log.Read(300), "");
}

TEST_F(GatewayTest, TheLogStreamCarriesLinesWhenDebugGateWasOnAtStart) {
  ASSERT_TRUE(Start());
  LogClient log;
  Sleep(SETTLE_MS);
  DriverPort driver;
  driver.SendTo(UDP_PORT_SETTINGS, SettingsRequest(3));
  EXPECT_TRUE(driver.Next(1000).has_value());
  const std::string lines = log.Read(300);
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
  driver.SendTo(UDP_PORT_SETTINGS, SettingsRequest(3));
  GatewaySettings expected = Record(1, 3, 1, 40, 2);
  expected.Term[0] = 0x0D;
  expected.Term[1] = 0x0A;
  EXPECT_EQ(driver.Next(1000), Wire(expected));
  EXPECT_EQ(SenderPort(driver.LastSender()), UDP_PORT_SETTINGS);

  registry.Dword("control", 4);  // read again at every pass
  Sleep(SETTLE_MS);
  driver.SendTo(UDP_PORT_SETTINGS, SettingsRequest(4));
  EXPECT_EQ(driver.Next(1000), Wire(Record(0, 4, 2, 7, 4)));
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
      {"unknown port", SettingsRequest(9)},
      {"Mode -1", SettingsRequest(4)},
      {"Mode 0", SettingsRequest(5)},
  };
  DriverPort driver;
  for (const Case& c : cases) {
    driver.SendTo(UDP_PORT_SETTINGS, c.request);
    EXPECT_FALSE(driver.Next(300).has_value()) << c.what;
  }
  registry.Dword("connected", 0);
  Sleep(SETTLE_MS);
  driver.SendTo(UDP_PORT_SETTINGS, SettingsRequest(3));
  EXPECT_FALSE(driver.Next(300).has_value()) << "while connected is 0";
  registry.Dword("connected", 1);
  EXPECT_TRUE(driver.Next(1000).has_value()) << "the waiting request is served once connected";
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
    auto d = box->Next(2000);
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
  DriverPort d0, d1, d2;
  Introduce(d0, PORT0);
  Introduce(d1, PORT1);
  Introduce(d2, PORT2);
  UdpListener acks(UDP_PORT_CW_ACK);
  ASSERT_TRUE(acks.Bound());
  for (int kind : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 255}) box->Send(Datagram(static_cast<uint8_t>(kind), "k"));
  EXPECT_EQ(d0.Drain(300), std::vector<std::string>{Datagram(0, "k")});
  EXPECT_EQ(d1.Drain(100), (std::vector<std::string>{Datagram(3, "k"), Datagram(4, "k")}));
  EXPECT_EQ(d2.Drain(100), std::vector<std::string>{Datagram(6, "k")});
  EXPECT_EQ(acks.Drain(100), std::vector<std::string>{Datagram(8, "k")});
  const std::string lines = log.Read(200);
  for (const char* text : {"RX UDP_MSG_IN_OUTPUT (not supported): 01 6B \r\n", "RX UDP_MSG_CONNECTION (not supported): 02 6B \r\n",
                           "RX UDP_MSG_KEYER  (not supported): 05 6B \r\n", "RX UDP_MSG_ICOM_MIC (not supported): 07 6B \r\n",
                           "RX UDP_MSG_CW: 08 6B \r\n"})
    EXPECT_NE(lines.find(text), std::string::npos) << text << " in\n" << lines;
}

TEST_F(GatewayTest, BoxDataForAPortWithoutDriverAddressIsNotSent) {
  ASSERT_TRUE(Start());
  UdpListener sink(UDP_PORT_DEBUG);
  box->Send(Datagram(0, "early"));
  EXPECT_EQ(sink.Drain(300), std::vector<std::string>{"[GATEWAY] COM3 has no driver address yet: box data dropped"});
  DriverPort d0;  // the port's socket was not reopened: it still takes driver data
  Introduce(d0, PORT0);
  box->Send(Datagram(0, "late"));
  EXPECT_EQ(d0.Next(1000), Datagram(0, "late"));
}

TEST_F(GatewayTest, ASettingsAnswerMovesThePortsPeer) {
  ASSERT_TRUE(Start());
  DriverPort data, settings;
  Introduce(data, PORT0);  // data from one socket makes it the peer
  box->Send(Datagram(0, "to data"));
  EXPECT_EQ(data.Next(1000), Datagram(0, "to data"));
  settings.SendTo(UDP_PORT_SETTINGS, SettingsRequest(3));  // a request from another
  ASSERT_TRUE(settings.Next(1000).has_value());
  box->Send(Datagram(0, "to settings"));
  EXPECT_EQ(settings.Next(1000), Datagram(0, "to settings")) << "the answered socket is the peer now";
  EXPECT_TRUE(data.Drain(100).empty());
}

TEST_F(GatewayTest, WhileDisconnectedNothingIsReadOrRelayedAndItAllWaits) {
  ASSERT_TRUE(Start());
  DriverPort d0;
  Introduce(d0, PORT0);
  UdpListener acks(UDP_PORT_CW_ACK);
  ASSERT_TRUE(acks.Bound());
  registry.Dword("connected", 0);
  Sleep(SETTLE_MS);
  box->Send(Datagram(0, "box data"));
  box->Send(Datagram(8, "ack"));
  d0.SendTo(PORT0, Datagram(0, "port data"));
  EXPECT_TRUE(d0.Drain(300).empty()) << "no box datagram is read";
  EXPECT_TRUE(acks.Drain(100).empty()) << "a CW acknowledgement waits";
  EXPECT_TRUE(box->Drain(100).empty()) << "no port datagram is relayed";
  registry.Dword("connected", 1);
  EXPECT_EQ(d0.Next(1000), Datagram(0, "box data"));
  EXPECT_EQ(acks.Next(1000), Datagram(8, "ack"));
  EXPECT_EQ(box->Next(1000), Datagram(0, "port data"));
}

TEST_F(GatewayTest, AChangeOfIpAloneRedirectsTheRelay) {
  ASSERT_TRUE(Start());
  // 127.0.0.3:BOX_PORT is taken by the first box's sender for "other address".
  BoxSimulator other("127.0.0.4", BOX_PORT);
  ASSERT_TRUE(other.Ready());
  registry.Text("ip", "127.0.0.4");
  Sleep(SETTLE_MS);
  DriverPort d0;
  d0.SendTo(PORT0, Datagram(0, "redirected"));
  EXPECT_EQ(other.Next(1000), Datagram(0, "redirected"));
  EXPECT_TRUE(box->Drain(100).empty());
  other.Send(Datagram(0, "from the new box"));
  EXPECT_EQ(d0.Next(1000), Datagram(0, "from the new box"));
  box->Send(Datagram(0, "from the old box"));
  EXPECT_TRUE(d0.Drain(200).empty()) << "the old box is no longer the accepted sender";
}

// --- CW

TEST_F(GatewayTest, CwFromTheClientGoesToTheBoxAlsoWhileDisconnected) {
  registry.Dword("connected", 0);
  ASSERT_TRUE(Start());
  DriverPort cw;
  const std::string message("\x08\x01\x02\x03\x04\x05\x06", 7);
  cw.SendTo(UDP_PORT_CW, message);
  EXPECT_EQ(box->Next(1000), message);
  EXPECT_EQ(SenderPort(box->LastSender()), BOX_PORT);
  cw.SendTo(UDP_PORT_CW, message.substr(0, 6));
  cw.SendTo(UDP_PORT_CW, "\x03" + message.substr(1));
  cw.SendTo(UDP_PORT_CW, message + "x");
  cw.SendTo(UDP_PORT_CW, "");
  EXPECT_TRUE(box->Drain(300).empty());
  cw.SendTo(UDP_PORT_CW, message);
  EXPECT_EQ(box->Next(1000), message) << "bad datagrams leave the CW socket open";
}

TEST_F(GatewayTest, CwAcknowledgementsReachTheClientWhole) {
  ASSERT_TRUE(Start());
  UdpListener acks(UDP_PORT_CW_ACK);
  const std::string longest = Datagram(8, std::string(1399, 'a'));
  box->Send("\x08");
  box->Send(longest);
  EXPECT_EQ(acks.Drain(300), (std::vector<std::string>{"\x08", longest}));
}

// --- robustness

TEST_F(GatewayTest, EmptyAndOversizeDatagramsOnEverySocketChangeNothing) {
  ASSERT_TRUE(Start());
  UdpListener sink(UDP_PORT_DEBUG);
  DriverPort d0, cw;
  Introduce(d0, PORT0);
  const std::string oversize(1401, '\x00');
  for (uint16_t port : {UDP_PORT_SETTINGS, UDP_PORT_CW, PORT0, PORT1, PORT2}) {
    d0.SendTo(port, "");
    d0.SendTo(port, oversize);
  }
  box->Send("");
  box->Send(oversize);
  EXPECT_TRUE(box->Drain(300).empty());
  EXPECT_TRUE(d0.Drain(100).empty());
  const std::vector<std::string> lines = sink.Drain(200);
  const struct {
    std::string source, size;
  } sockets[] = {{"Settings request", "4"}, {"CW from KVT-Client", "7"}, {"COM3 read", "1400"},
                 {"COM4 read", "1400"},     {"COM5 read", "1400"},        {"KVTBOX read", "1400"}};
  for (const auto& s : sockets)
    for (const std::string& line : {"[GATEWAY] " + s.source + ": empty datagram dropped",
                                    "[GATEWAY] " + s.source + ": datagram over " + s.size + " bytes dropped"})
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;

  d0.SendTo(UDP_PORT_SETTINGS, SettingsRequest(3));
  EXPECT_EQ(d0.Next(1000)->size(), GATEWAY_SETTINGS_SIZE);
  d0.SendTo(PORT0, Datagram(0, "after"));
  EXPECT_EQ(box->Next(1000), Datagram(0, "after"));
  box->Send(Datagram(0, "back"));
  EXPECT_EQ(d0.Next(1000), Datagram(0, "back"));
  cw.SendTo(UDP_PORT_CW, std::string("\x08\x01\x02\x03\x04\x05\x06", 7));
  EXPECT_TRUE(box->Next(1000).has_value());
}

TEST_F(GatewayTest, StrangersAndAWrongBoxAddressHaveNoEffect) {
  ASSERT_TRUE(Start());
  SecondHost remote;
  ASSERT_TRUE(remote.Up()) << "cannot make the second network namespace";
  ASSERT_EQ(remote.UdpReachesUs(), "probe") << "the second host's datagrams must reach this host";
  DriverPort d0;
  Introduce(d0, PORT0);
  // From another host: a settings request (it would move port 0's peer), port data and CW.
  ASSERT_TRUE(remote.SendUdp(UDP_PORT_SETTINGS, SettingsRequest(3)));
  ASSERT_TRUE(remote.SendUdp(PORT0, Datagram(0, "stranger")));
  ASSERT_TRUE(remote.SendUdp(UDP_PORT_CW, std::string("\x08\x01\x02\x03\x04\x05\x06", 7)));
  // To the box port, but not from "ip":"port".
  box->Send(Datagram(0, "other port"), BoxSimulator::From::OtherPort);
  box->Send(Datagram(0, "other address"), BoxSimulator::From::OtherAddress);
  EXPECT_TRUE(box->Drain(300).empty());
  EXPECT_TRUE(d0.Drain(100).empty());

  box->Send(Datagram(0, "from the box"));
  EXPECT_EQ(d0.Next(1000), Datagram(0, "from the box")) << "port 0's peer is still the local driver";
  d0.SendTo(PORT0, Datagram(0, "to the box"));
  EXPECT_EQ(box->Next(1000), Datagram(0, "to the box"));
}

// --- registry changes and WM_QUIT

TEST_F(GatewayTest, NewSettingsReloadsAndIsReset) {
  ASSERT_TRUE(Start());
  client->Clear();
  registry.Dword("com0_timeout", 77);
  registry.Dword("newsettings", 1);
  EXPECT_TRUE(WaitForValue("newsettings", 0, 2000));
  EXPECT_TRUE(client->WaitForCount(4, 1000));
  EXPECT_EQ(client->Messages(), STARTUP_MESSAGES);
  DriverPort driver;
  driver.SendTo(UDP_PORT_SETTINGS, SettingsRequest(3));
  EXPECT_EQ(driver.Next(1000), Wire(Record(0, 3, 1, 77, 2)));
}

TEST_F(GatewayTest, AChangeOfPortRebindsTheBoxSocket) {
  ASSERT_TRUE(Start());
  BoxSimulator other(BOX_ADDRESS, OTHER_BOX_PORT);
  ASSERT_TRUE(other.Ready());
  registry.Dword("port", OTHER_BOX_PORT);
  Sleep(SETTLE_MS);
  DriverPort d0;
  d0.SendTo(PORT0, Datagram(0, "moved"));
  EXPECT_EQ(other.Next(1000), Datagram(0, "moved"));
  EXPECT_EQ(SenderPort(other.LastSender()), OTHER_BOX_PORT);
  EXPECT_TRUE(box->Drain(100).empty());
  other.Send(Datagram(0, "answer"));
  EXPECT_EQ(d0.Next(1000), Datagram(0, "answer"));
}

TEST_F(GatewayTest, WmQuitClosesTheSocketsAndThePortsComeBack) {
  ASSERT_TRUE(Start());
  registry.Dword("connected", 0);
  Sleep(SETTLE_MS);
  HWND window = FindWindowA(nullptr, "KVTGateway");
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(PostMessageA(window, WM_QUIT, 0, 0));
  Sleep(SETTLE_MS);
  for (uint16_t port : {PORT0, PORT1, PORT2}) {
    SOCKET s = HoldPort(port);
    EXPECT_NE(s, INVALID_SOCKET) << port << " is closed";
    closesocket(s);
  }
  registry.Dword("connected", 1);
  Sleep(SETTLE_MS);
  for (uint16_t port : {PORT0, PORT1, PORT2}) {
    SOCKET s = HoldPort(port);
    EXPECT_EQ(s, INVALID_SOCKET) << port << " is back";
    if (s != INVALID_SOCKET) closesocket(s);
  }
  DriverPort d0;
  d0.SendTo(PORT0, Datagram(0, "box closed"));
  EXPECT_TRUE(box->Drain(300).empty()) << "the box socket stays closed";
  BoxSimulator other(BOX_ADDRESS, OTHER_BOX_PORT);
  registry.Dword("port", OTHER_BOX_PORT);  // until "ip" or "port" changes
  Sleep(SETTLE_MS);
  d0.SendTo(PORT0, Datagram(0, "box open"));
  EXPECT_EQ(other.Next(1000), Datagram(0, "box open"));
}

// --- burst

TEST_F(GatewayTest, ABurstOf500DriverDatagramsReachesTheBoxCompleteAndInOrder) {
  ASSERT_TRUE(Start());
  DriverPort d0;
  for (int i = 0; i < 500; ++i) d0.SendTo(PORT0, Datagram(0, "seq " + std::to_string(i)));
  std::vector<std::string> got;
  while (got.size() < 500) {
    auto d = box->Next(2000);
    if (!d) break;
    got.push_back(*d);
  }
  ASSERT_EQ(got.size(), 500u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(got[i], Datagram(0, "seq " + std::to_string(i))) << i;
}
