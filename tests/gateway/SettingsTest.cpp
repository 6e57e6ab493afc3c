// LoadSettings: the three settings records from the registry, byte for byte, and what the client
// window is told.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ClientWindow.h"
#include "GatewayTestSupport.h"
#include "InProcessSupport.h"
#include "NetTestSupport.h"
#include "SettingsWire.h"
#include "gateway/Diagnostics.h"
#include "gateway/Gateway.h"
#include "gateway/GatewayNames.h"
#include "gateway/Settings.h"

using namespace gateway;

namespace {

std::vector<uint8_t> Wire(const GatewaySettings& s) {
  const std::string packed = PackedSettings(s);
  return std::vector<uint8_t>(packed.begin(), packed.end());
}

class LoadSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearGatewayValues(registry);
    for (GatewaySettings& r : settingsRecords) r.ControlID = 99;  // every load resets it
    boxPort = 11350;  // as a started gateway has it: a box port of 0 is refused with a line of its own
  }
  WinsockScope winsock;
  kvttest::ClientRegistry registry;
};

}  // namespace

TEST_F(LoadSettingsTest, FillsTheThreeRecordsByteForByte) {
  registry.Dword("debugGate", 1);
  registry.Dword("debug", 1);
  registry.Dword("DebugCOM0", 1);
  registry.Dword("DebugCOM1", 0);
  registry.Dword("DebugCOM2", 1);
  registry.Dword("com0_port", 3);
  registry.Dword("com0_mode", 1);
  registry.Text("com0_terminator", "0D0A");
  registry.Dword("com1_port", 4);
  registry.Dword("com1_mode", 2);
  registry.Dword("com1_timeout", 0);
  registry.Text("com1_terminator", "fd");
  registry.Dword("com2_port", 65000);
  registry.Dword("com2_mode", static_cast<uint32_t>(-1));
  registry.Dword("com2_timeout", 100);
  registry.Text("com2_terminator", "0D0A0D0A0D0A");  // 12 characters: missing

  LoadSettings();

  const std::vector<uint8_t> expected[3] = {
      {1, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 40, 0, 0, 0,  // Debug 1, Port 3, Mode 1, Timeout 40 (missing)
       0x0D, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,  // DebugCOM1 0; Timeout present and 0
       0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {1, 0, 0, 0, 0xE8, 0xFD, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 100, 0, 0, 0,  // Mode -1
       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (int n = 0; n < 3; ++n) EXPECT_EQ(Wire(settingsRecords[n]), expected[n]) << "record " << n;
  EXPECT_TRUE(debugGate);
}

TEST_F(LoadSettingsTest, DebugNeedsDebugDebugComAndDebugGate) {
  struct Case {
    uint32_t debug, debugCom, gate;
    int32_t expected;
  } cases[] = {
      {1, 1, 1, 1}, {1, 1, 256, 1}, {0, 1, 1, 0}, {1, 0, 1, 0}, {1, 1, 0, 0}, {2, 7, 1, 1},
  };
  for (const Case& c : cases) {
    registry.Dword("debug", c.debug);
    registry.Dword("DebugCOM0", c.debugCom);
    registry.Dword("debugGate", c.gate);
    LoadSettings();
    EXPECT_EQ(settingsRecords[0].Debug, c.expected) << c.debug << c.debugCom << c.gate;
    EXPECT_EQ(debugGate, c.gate != 0);
  }
}

TEST_F(LoadSettingsTest, MissingKeyValuesGiveDefaults) {
  LoadSettings();
  for (const GatewaySettings& r : settingsRecords) {
    GatewaySettings expected;
    expected.Timeout = 40;
    EXPECT_EQ(Wire(r), Wire(expected));
  }
  EXPECT_FALSE(debugGate);
}

TEST_F(LoadSettingsTest, ClientWindowGetsThePortStatesThenTheVersion) {
  ClientWindow client;
  ASSERT_TRUE(channels[1].server.Open(0));  // only port 1's socket is open
  LoadSettings();
  const std::vector<ClientMessage> expected = {
      {WM_GATEWAY_COMSTATE, 0, 0},
      {WM_GATEWAY_COMSTATE, 1, 1},
      {WM_GATEWAY_COMSTATE, 2, 0},
      {WM_GATEWAY_VERSION, 0x100, 6},
  };
  // SendMessageA waits for each, so everything is recorded by now.
  EXPECT_EQ(client.Messages(), expected);
  channels[1].server.Close();
}

TEST_F(LoadSettingsTest, WithoutClientWindowTwoDebugLines) {
  UdpListener sink(UDP_PORT_DEBUG);
  ASSERT_TRUE(sink.Bound());
  registry.Dword("debugGate", 1);
  LoadSettings();
  const std::vector<std::string> expected = {"[GATEWAY] SendCOMSTATE could not find KVT Client",
                                             "[GATEWAY] SendVersion could not find KVT Client"};
  EXPECT_EQ(DebugLinesSoFar(sink), expected);

  registry.Dword("debugGate", 0);  // off from this load on: not a line
  LoadSettings();
  EXPECT_TRUE(DebugLinesSoFar(sink).empty());
}

TEST_F(LoadSettingsTest, ComStateLinesWhileDebugGateIsOn) {
  UdpListener sink(UDP_PORT_DEBUG);
  ClientWindow client;
  registry.Dword("debugGate", 1);
  LoadSettings();
  const std::vector<std::string> expected = {"[GATEWAY] KVTGateway Sending COMSTATE 0=0",
                                             "[GATEWAY] KVTGateway Sending COMSTATE 1=0",
                                             "[GATEWAY] KVTGateway Sending COMSTATE 2=0"};
  EXPECT_EQ(DebugLinesSoFar(sink), expected);
}

// The terminator's parsing rules have their own table (GatewayTextTest); these rows show that the
// registry text reaches the parser, and that a text too long for its buffer counts as missing.
TEST_F(LoadSettingsTest, TerminatorTextsAsTheClientStoresThem) {
  struct Case {
    std::string text;
    std::vector<uint8_t> term;
  } cases[] = {
      {"0D0A", {0x0D, 0x0A}},
      {"0D0A0D0A0D0", {0x0D, 0x0A, 0x0D, 0x0A, 0x0D, 0x00}},  // 11 characters: the longest that fits
      {"0D0A0D0A0D0A", {}},  // 12 characters leave no room for the terminator: missing
  };
  for (const Case& c : cases) {
    registry.Text("com1_terminator", c.text);
    LoadSettings();
    std::vector<uint8_t> expected = c.term;
    expected.resize(12, 0);
    EXPECT_EQ(std::vector<uint8_t>(settingsRecords[1].Term, settingsRecords[1].Term + 12), expected) << c.text;
  }
}
