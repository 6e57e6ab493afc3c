// Ports the gateway refuses to bind: a gateway port whose data port is another socket of the
// gateway (its fixed ports, the box port, an earlier port's data port), and a box port or data port
// that is no port. Every socket binds with address reuse, so without the refusal both binds succeed
// and the two sockets take each other's datagrams; port 0 would bind a port the system picks.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "GatewayTestSupport.h"
#include "LinkRecords.h"
#include "NetTestSupport.h"
#include "Wait.h"
#include "gateway/Diagnostics.h"
#include "gateway/Gateway.h"
#include "gateway/MainLoop.h"
#include "gateway/Settings.h"

using namespace gateway;

namespace {

constexpr uint16_t BOX = 11350;

class PortRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sink.Bound()) << UdpPortHolders(UDP_PORT_DEBUG);
    ClearGatewayValues(registry);
    debugGate = true;
    std::strcpy(boxAddress, "127.0.0.2");
    boxPort = BOX;
    registry.Text("ip", "127.0.0.2");
    registry.Dword("port", BOX);
    registry.Dword("debugGate", 1);  // a settings load reads it again
  }
  void TearDown() override {
    ClearGatewayValues(registry);
    for (unsigned n = 0; n < GATEWAY_PORTS; ++n) channels[n].Reconfigure(n);
    boxSocket.Close();
  }
  void SetPorts(const uint32_t (&com)[3], const int32_t (&mode)[3]) {
    for (int n = 0; n < 3; ++n) {
      registry.Dword("com" + std::to_string(n) + "_port", com[n]);
      registry.Dword("com" + std::to_string(n) + "_mode", static_cast<uint32_t>(mode[n]));
    }
  }
  static void ReconfigureAll() {
    for (unsigned n = 0; n < GATEWAY_PORTS; ++n) channels[n].Reconfigure(n);
  }
  // The refusal lines written since the last call: every debug line up to a marker sent behind
  // them, so none is still on its way.
  std::vector<std::string> Refusals() {
    GatewayDebugPrintf(L"marker");
    std::vector<std::string> refusals;
    for (;;) {
      const auto line = sink.Next(static_cast<int>(kvttest::HANG_BOUND.count()));
      if (!line || *line == "[GATEWAY] marker") return refusals;
      if (line->find("refused") != std::string::npos) refusals.push_back(*line);
    }
  }
  WinsockScope winsock;
  kvttest::ClientRegistry registry;
  UdpListener sink{UDP_PORT_DEBUG};
};

}  // namespace

TEST_F(PortRefusalTest, ADataPortOnAnotherSocketOfTheGatewayStaysClosedWithItsLine) {
  struct Case {
    const char* what;
    uint32_t com[3];
    int32_t mode[3];
    int bound[3];  // -1: closed
    const char* line;  // nullptr: no refusal
  } cases[] = {
      {"wraps onto the settings port", {4294967295u, 4, 5}, {1, 2, 1}, {-1, 11186, 11187},
       "[GATEWAY] COM4294967295 refused: its data port 11181 is a fixed port of the gateway"},
      {"wraps onto the CW port", {4294967293u, 4, 5}, {1, 2, 1}, {-1, 11186, 11187},
       "[GATEWAY] COM4294967293 refused: its data port 11179 is a fixed port of the gateway"},
      {"wraps onto the client's CW acknowledgements", {3, 4294967294u, 5}, {1, 2, 1}, {11185, -1, 11187},
       "[GATEWAY] COM4294967294 refused: its data port 11180 is a fixed port of the gateway"},
      {"wraps onto the debug sink", {3, 4, 4294967292u}, {1, 2, 1}, {11185, 11186, -1},
       "[GATEWAY] COM4294967292 refused: its data port 11178 is a fixed port of the gateway"},
      {"wraps to port 0, which would bind a port the system picks", {54354, 4, 5}, {1, 2, 1}, {-1, 11186, 11187},
       "[GATEWAY] COM54354 refused: its data port 0 is outside 1-65535"},
      {"wraps to port 0 from the top of the range", {3, 4294956114u, 5}, {1, 2, 1}, {11185, -1, 11187},
       "[GATEWAY] COM4294956114 refused: its data port 0 is outside 1-65535"},
      {"one below the wrap", {3, 4, 54353}, {1, 2, 1}, {11185, 11186, 65535}, nullptr},
      {"the box port", {168, 4, 5}, {1, 2, 1}, {-1, 11186, 11187},
       "[GATEWAY] COM168 refused: its data port 11350 is the box port"},
      {"one COM number on two ports", {3, 3, 5}, {1, 2, 1}, {11185, -1, 11187},
       "[GATEWAY] COM3 refused: its data port 11185 is that of gateway port 0"},
      {"a COM number 65536 above another", {3, 5, 65539}, {1, 1, 1}, {11185, 11187, -1},
       "[GATEWAY] COM65539 refused: its data port 11185 is that of gateway port 0"},
      {"a disabled port holds nothing", {3, 3, 5}, {0, 1, 1}, {-1, 11185, 11187}, nullptr},
      {"COM18's port is the log stream's number, but that one is TCP", {18, 4, 5}, {1, 2, 1},
       {11200, 11186, 11187}, nullptr},
  };
  for (const Case& c : cases) {
    SetPorts(c.com, c.mode);
    ReconfigureAll();
    for (int n = 0; n < 3; ++n) {
      if (c.bound[n] < 0) {
        EXPECT_FALSE(channels[n].server.IsOpen()) << c.what << ", port " << n;
      } else {
        ASSERT_TRUE(channels[n].server.IsOpen()) << c.what << ", port " << n;
        EXPECT_EQ(BoundPort(channels[n].server.socket), c.bound[n]) << c.what << ", port " << n;
      }
    }
    const std::vector<std::string> expected = c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{};
    EXPECT_EQ(Refusals(), expected) << c.what;
    // Once per settings load, not at every pass.
    for (unsigned n = 0; n < GATEWAY_PORTS; ++n) EXPECT_EQ(channels[n].Reconfigure(n), 0) << c.what << ", port " << n;
    EXPECT_TRUE(Refusals().empty()) << c.what;
    LoadSettings();
    ReconfigureAll();
    EXPECT_EQ(Refusals(), expected) << c.what << ", after a settings load";
    // Clean slate for the next case.
    ClearGatewayValues(registry);
    registry.Dword("port", BOX);
    registry.Dword("debugGate", 1);
    ReconfigureAll();
  }
}

TEST_F(PortRefusalTest, ARefusedPortOpensOnceTheClashIsGone) {
  SetPorts({3, 3, 5}, {1, 2, 1});
  ReconfigureAll();
  ASSERT_FALSE(channels[1].server.IsOpen());
  registry.Dword("com1_port", 4);
  EXPECT_EQ(channels[1].Reconfigure(1), 1);
  ASSERT_TRUE(channels[1].server.IsOpen());
  EXPECT_EQ(BoundPort(channels[1].server.socket), 11186);
}

// A COM number that wraps onto the settings port must not take the settings requests of the
// other ports (they were relayed to the radio as serial data and never answered).
TEST_F(PortRefusalTest, SettingsRequestsAreAnsweredWhenAPortWrapsOntoTheSettingsPort) {
  settingsSocket = new UdpServer();
  ASSERT_TRUE(settingsSocket->Open(UDP_PORT_SETTINGS)) << UdpPortHolders(UDP_PORT_SETTINGS);
  SetPorts({4294967295u, 4, 5}, {1, 2, 1});
  LoadSettings();
  ReconfigureAll();
  UdpListener driver(0);
  ASSERT_TRUE(driver.Bound());
  uint8_t request[SETTINGS_REQUEST_SIZE];
  PackSettingsRequest(4, request);
  driver.SendTo(UDP_PORT_SETTINGS, std::string(reinterpret_cast<char*>(request), sizeof request));
  std::optional<std::string> answer;
  EXPECT_TRUE(kvttest::WaitUntil(
      [&] {
        ServeSettingsRequest();
        RelayFromPorts();
        answer = driver.Next(0);
        return answer.has_value();
      },
      "the settings answer for COM4"));
  GatewaySettings got{};
  ASSERT_TRUE(answer && UnpackGatewaySettings(answer->data(), answer->size(), got));
  EXPECT_EQ(got.Port, 4);
  EXPECT_EQ(got.Mode, 2);

  // Nor is the refused port answered: it is off.
  PackSettingsRequest(4294967295u, request);
  driver.SendTo(UDP_PORT_SETTINGS, std::string(reinterpret_cast<char*>(request), sizeof request));
  PackSettingsRequest(5, request);  // behind it: answered, so the one before was served
  driver.SendTo(UDP_PORT_SETTINGS, std::string(reinterpret_cast<char*>(request), sizeof request));
  EXPECT_TRUE(kvttest::WaitUntil(
      [&] {
        ServeSettingsRequest();
        answer = driver.Next(0);
        return answer.has_value();
      },
      "an answer"));
  ASSERT_TRUE(answer && UnpackGatewaySettings(answer->data(), answer->size(), got));
  EXPECT_EQ(got.Port, 5) << "the refused COM number was answered";
  delete settingsSocket;
  settingsSocket = nullptr;
}

TEST_F(PortRefusalTest, ABoxPortThatIsNoPortOrAFixedOneLeavesTheRelayOff) {
  forwarder = new RemoteForwarder();
  struct Case {
    uint32_t port;
    const char* line;
  } cases[] = {
      {0, "[GATEWAY] Box port 0 refused: outside 1-65535"},
      {65536, "[GATEWAY] Box port 65536 refused: outside 1-65535"},
      {4294967295u, "[GATEWAY] Box port 4294967295 refused: outside 1-65535"},
      {UDP_PORT_SETTINGS, "[GATEWAY] Box port 11181 refused: a fixed port of the gateway"},
  };
  for (const Case& c : cases) {
    registry.Dword("port", c.port);
    RunPass();
    EXPECT_EQ(boxPort, c.port);
    EXPECT_FALSE(boxSocket.IsOpen()) << c.port;
    EXPECT_EQ(Refusals(), std::vector<std::string>{c.line});
    for (int pass = 0; pass < 5; ++pass) RunPass();
    EXPECT_FALSE(boxSocket.IsOpen()) << c.port;
    EXPECT_TRUE(Refusals().empty()) << "once per change or settings load";
    LoadSettings();
    EXPECT_EQ(Refusals(), std::vector<std::string>{c.line}) << "after a settings load";
    registry.Dword("port", BOX);
    RunPass();
    ASSERT_TRUE(boxSocket.IsOpen()) << "a port again after " << c.port;
    EXPECT_EQ(BoundPort(boxSocket.socket), BOX);
  }
  // The edges of the range are ports.
  for (uint32_t port : {1u, 65535u}) {
    registry.Dword("port", port);
    RunPass();
    ASSERT_TRUE(boxSocket.IsOpen()) << port;
    EXPECT_EQ(BoundPort(boxSocket.socket), port);
    EXPECT_TRUE(Refusals().empty()) << port;
  }
  delete forwarder;
  forwarder = nullptr;
}
