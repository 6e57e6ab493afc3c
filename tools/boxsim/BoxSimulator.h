// The Wine-side handle on the box simulator (boxsim.py, a native program): starts it on the box's
// address and port, hands over every datagram the box gets, and makes the box send datagrams.
#pragma once

#include <winsock2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class BoxSimulator {
 public:
  // Where the box sends from.
  enum class From : uint8_t { Box = 0, OtherPort = 1, OtherAddress = 2 };

  BoxSimulator(const char* address, uint16_t port, int seconds = 120);
  ~BoxSimulator();
  BoxSimulator(const BoxSimulator&) = delete;
  BoxSimulator& operator=(const BoxSimulator&) = delete;

  bool Ready() const { return ready_; }
  uint16_t Port() const { return port_; }
  // The next datagram the box got within waitMs; LastSender tells where it came from.
  std::optional<std::string> Next(int waitMs);
  // Every datagram until none came for quietMs.
  std::vector<std::string> Drain(int quietMs);
  const sockaddr_in& LastSender() const { return lastSender_; }
  // One datagram from the box to address:port (the gateway's box socket by default).
  bool Send(const std::string& data, From from = From::Box, const char* address = "127.0.0.1", uint16_t port = 0);

 private:
  SOCKET report_ = INVALID_SOCKET;
  sockaddr_in control_{};
  uint16_t port_ = 0;
  bool ready_ = false;
  sockaddr_in lastSender_{};
};
