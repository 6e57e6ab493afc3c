// The real KVTGateway.exe for end-to-end tests: the registry written by the test, the client
// window recording every message, the box simulator on the box port, and driver ports as plain
// UDP sockets of the test.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "BoxSimulator.h"
#include "LinkRecords.h"
#include "ClientWindow.h"
#include "GatewayTestSupport.h"
#include "NetTestSupport.h"
#include "SettingsWire.h"

constexpr uint16_t BOX_PORT = 11350;
constexpr uint16_t OTHER_BOX_PORT = 11360;
constexpr const char* BOX_ADDRESS = "127.0.0.2";

// Starts KVTGateway.exe; ends it (from outside, as the program expects) when it goes.
class GatewayProcess {
 public:
  GatewayProcess() : GatewayProcess(KVT_GATEWAY_EXE) {}
  // Another build of the program (the benchmark's timing build).
  explicit GatewayProcess(const char* exe);
  ~GatewayProcess();
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;
  bool Started() const { return process_ != nullptr; }
  // Waits for the program to end by itself; its exit code, or -1 if it still runs after waitMs.
  long WaitForExit(int waitMs = HANG_MS);

 private:
  HANDLE process_ = nullptr;
};

// A simulated driver port: a UDP socket on 127.0.0.1 with a port the system chose.
class DriverPort : public UdpListener {
 public:
  DriverPort() : UdpListener(0) {}
};


// Everything an end-to-end test needs, set up in the usual way: box at 127.0.0.2:11350, COM3 on
// gateway port 0 (mode 1), COM4 on port 1 (mode 2), COM5 on port 2 (mode 1), "control" 2,
// "connected" 1, "debugGate" 1. Tests change the registry before Start.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Starts box, client window and gateway; true once the client window got the version.
  bool Start();
  // Sends from a fresh driver port so the gateway learns it as the port's peer, and waits until the
  // box has the datagram.
  void Introduce(DriverPort& driver, uint16_t gatewayPort);
  // Waits until the registry value reads `value`.
  bool WaitForValue(const char* name, uint32_t value);
  // Waits until every step of a pass has run after this call began (so a registry change or a
  // window message made before it has been seen), and returns the debug lines that came before.
  // Its markers are CW datagrams of a kind the gateway only logs ("debugGate" must be on); they
  // are handled every pass, connected or not, early in the pass: the pass of the first marker
  // runs its later steps after the call began, the pass of the second its earlier ones.
  std::vector<std::string> Settle();
  // Waits for the debug line `line`; the lines before it.
  std::vector<std::string> WaitForLine(const std::string& line);
  // Waits until the log client is served: lines reach only a client the gateway has taken.
  void WaitUntilServed(LogClient& log);
  // Every datagram the box got before this call (they are taken): the box reports what it gets in
  // order, so a marker sent to it now comes behind them.
  std::vector<std::string> BoxReceivedSoFar();

  WinsockScope winsock;
  kvttest::ClientRegistry registry;
  std::unique_ptr<BoxSimulator> box;
  std::unique_ptr<ClientWindow> client;
  std::unique_ptr<GatewayProcess> gateway;
  // The debug sink, bound before the gateway starts.
  std::unique_ptr<UdpListener> sink;
  DriverPort markerPort;
  int markers = 0;
};
