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
  TerminateProcess(process_, 1);
  WaitForSingleObject(process_, 5000);
  CloseHandle(process_);
  // The wineserver frees an ended process's sockets a moment after its exit is reported: the next
  // gateway must find its fixed ports (those of the COM numbers the tests configure) free.
  for (uint16_t port : {UDP_PORT_SETTINGS, UDP_PORT_CW, ComDataPort(3), ComDataPort(4), ComDataPort(5)})
    WaitForUdpPortFree(port, 2000);
}

long GatewayProcess::WaitForExit(int waitMs) {
  if (!process_ || WaitForSingleObject(process_, waitMs) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  return static_cast<long>(code);
}

std::string SettingsRequest(uint32_t comNumber) {
  uint8_t request[SETTINGS_REQUEST_SIZE];
  PackSettingsRequest(comNumber, request);
  return Bytes(request, sizeof request);
}

std::string Wire(const GatewaySettings& settings) {
  uint8_t wire[GATEWAY_SETTINGS_SIZE];
  PackGatewaySettings(settings, wire);
  return Bytes(wire, sizeof wire);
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
  client = std::make_unique<ClientWindow>();
  gateway = std::make_unique<GatewayProcess>();
  // The CW socket is opened right after the version message: the start sequence is then done.
  return gateway->Started() && client->WaitFor(0xA122, 0, 10000) && WaitForUdpPort(UDP_PORT_CW, 5000);
}

void GatewayTest::Introduce(DriverPort& driver, uint16_t gatewayPort) {
  driver.SendTo(gatewayPort, std::string("\x00hello", 6));
  box->Drain(200);
}

bool GatewayTest::WaitForValue(const char* name, uint32_t value, int waitMs) {
  for (int waited = 0; waited < waitMs; waited += 10) {
    if (registry.ReadDword(name) == value) return true;
    Sleep(10);
  }
  return false;
}
