#include <gtest/gtest.h>

#include "GatewayProcess.h"

#include "LinkRecords.h"

GatewayProcess::GatewayProcess(const char* exe) {
  std::string path = std::string("Z:") + exe;
  for (char& c : path)
    if (c == '/') c = '\\';
  std::string command = "\"" + path + "\"";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(path.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return;
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
}

GatewayProcess::~GatewayProcess() {
  if (!process_) return;
  const bool endedByItself = WaitForSingleObject(process_, 0) == WAIT_OBJECT_0;
  TerminateProcess(process_, 1);
  WaitForSingleObject(process_, HANG_MS);
  CloseHandle(process_);
  // The wineserver frees an ended process's sockets a moment after its exit is reported: the next
  // gateway must find its fixed ports (those of the COM numbers the tests configure) free. A
  // program that ended by itself (a second instance, a failed start) may never have held them,
  // while another instance still does: that is only tidied for a moment.
  for (uint16_t port : {UDP_PORT_SETTINGS, UDP_PORT_CW, ComDataPort(3), ComDataPort(4), ComDataPort(5)})
    WaitForUdpPortFree(port, endedByItself ? 2000 : HANG_MS);
}

long GatewayProcess::WaitForExit(int waitMs) {
  if (!process_ || WaitForSingleObject(process_, waitMs) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  return static_cast<long>(code);
}

void GatewayTest::SetUp() {
  RequireHostNameIsLoopback();
  ClearGatewayValues(registry);
  registry.Text("ip", BOX_ADDRESS);
  registry.Dword("port", BOX_PORT);
  registry.Dword("connected", 1);
  registry.Dword("control", 2);
  registry.Dword("debugGate", 1);
  registry.Dword("com0_port", 3);
  registry.Dword("com0_mode", 1);
  registry.Dword("com1_port", 4);
  registry.Dword("com1_mode", 2);
  registry.Dword("com2_port", 5);
  registry.Dword("com2_mode", 1);
}

bool GatewayTest::Start() {
  box = std::make_unique<BoxSimulator>(BOX_ADDRESS, BOX_PORT);
  if (!box->Ready()) return false;
  sink = std::make_unique<UdpListener>(UDP_PORT_DEBUG);
  if (!sink->Bound()) return false;
  client = std::make_unique<ClientWindow>();
  gateway = std::make_unique<GatewayProcess>();
  // The CW socket is opened right after the version message: the start sequence is then done.
  return gateway->Started() && client->WaitFor(0xA122, 0, HANG_MS) && WaitForUdpPort(UDP_PORT_CW);
}

void GatewayTest::Introduce(DriverPort& driver, uint16_t gatewayPort) {
  const std::string hello("\x00hello", 6);
  driver.SendTo(gatewayPort, hello);
  const auto got = box->Next(HANG_MS);
  EXPECT_TRUE(got.has_value() && got->substr(1) == "hello") << "the box never got the introduction";
}

bool GatewayTest::WaitForValue(const char* name, uint32_t value) {
  return kvttest::WaitUntil([&] { return registry.ReadDword(name) == value; }, name);
}

std::vector<std::string> GatewayTest::WaitForLine(const std::string& line) {
  std::vector<std::string> before;
  while (auto got = sink->Next()) {
    if (*got == line) return before;
    before.push_back(*got);
  }
  ADD_FAILURE() << "no debug line \"" << line << "\"";
  return before;
}

std::vector<std::string> GatewayTest::Settle() {
  std::vector<std::string> lines;
  for (int i = 0; i < 2; ++i) {
    const uint8_t n = static_cast<uint8_t>(++markers);
    // Kind 0x7E is no CW message: the gateway logs it and sends it nowhere.
    markerPort.SendTo(UDP_PORT_CW, std::string("\x7E\x7E\x7E\x7E\x7E\x7E", 6) + static_cast<char>(n));
    char hex[8];
    snprintf(hex, sizeof hex, "%02X ", n);
    const std::vector<std::string> before = WaitForLine("[GATEWAY] CW from KVT-Client 7E 7E 7E 7E 7E 7E " + std::string(hex));
    lines.insert(lines.end(), before.begin(), before.end());
  }
  return lines;
}

void GatewayTest::WaitUntilServed(LogClient& log) {
  DriverPort probe;
  EXPECT_TRUE(kvttest::WaitUntil(
      [&] {
        probe.SendTo(UDP_PORT_SETTINGS, PackedSettingsRequest(9));  // logged, never answered
        return !log.Read(10).empty();
      },
      "the log client to be served"));
}

std::vector<std::string> GatewayTest::BoxReceivedSoFar() {
  const std::string marker = "box marker " + std::to_string(++markers);
  markerPort.SendTo(box->Port(), marker, BOX_ADDRESS);
  std::vector<std::string> before;
  while (auto got = box->Next(HANG_MS)) {
    if (*got == marker) return before;
    before.push_back(*got);
  }
  ADD_FAILURE() << "the box never reported its marker";
  return before;
}
