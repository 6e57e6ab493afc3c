// Helpers for the tests that run the gateway's code inside the test program: a stepped clock for its
// time rules, and the debug lines it has sent so far, fenced by a marker.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NetTestSupport.h"
#include "gateway/Diagnostics.h"
#include "gateway/GatewayClock.h"
#include "gateway/LogServer.h"
#include "gateway/Sockets.h"

// Puts the gateway on a clock that moves only when the test steps it, for the lifetime of the
// object; the pause at the end of a pass returns at once and is only counted. It starts an hour
// past the real clock, so no time rule started on the real clock is still running on it.
class SteppedClock {
 public:
  SteppedClock() {
    now = gateway::realGatewayClock.NowMs() + 3600 * 1000;
    pauses = 0;
    gateway::gatewayClock = &clock;
  }
  ~SteppedClock() { gateway::gatewayClock = &gateway::realGatewayClock; }
  SteppedClock(const SteppedClock&) = delete;
  SteppedClock& operator=(const SteppedClock&) = delete;

  void Advance(uint64_t ms) { now += ms; }
  uint64_t Pauses() const { return pauses; }

 private:
  static inline uint64_t now = 0;
  static inline uint64_t pauses = 0;
  static uint64_t Now() { return now; }
  static void Pause(uint32_t) { ++pauses; }
  static inline const gateway::GatewayClock clock = {Now, Pause};
};

// The gateway's log server in the test program: started with its lines on for each case, released
// after it.
class LogServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log = gateway::LogServer::Instance();
    log->Start();
    log->enabled = true;
  }
  void TearDown() override { gateway::LogServer::Release(); }
  WinsockScope winsock;
  gateway::LogServer* log = nullptr;
};

// Every debug line that reached `sink` before this call: a marker line goes out through the same
// path behind them and is waited for, so a line the code under test sent is never missed and a
// line it did not send is never waited for.
inline std::vector<std::string> DebugLinesSoFar(UdpListener& sink) {
  static int markers = 0;
  const std::wstring marker = L"[GATEWAY] test marker " + std::to_wstring(++markers);
  const std::string expected(marker.begin(), marker.end());
  gateway::SendGatewayDebugLine(marker.c_str());
  std::vector<std::string> lines;
  while (auto line = sink.Next()) {
    if (*line == expected) return lines;
    lines.push_back(*line);
  }
  ADD_FAILURE() << "the debug marker never came back";
  return lines;
}

// Whether a datagram waits in `s` (it is not taken), waiting at most waitMs: a datagram that must
// come is waited for with the hang bound.
inline bool Readable(SOCKET s, int waitMs = HANG_MS) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval wait{waitMs / 1000, (waitMs % 1000) * 1000};
  return select(0, &readable, nullptr, nullptr, &wait) == 1;
}
