// Helpers for the gateway's Wine-side tests: the client's registry key, a second host in a
// network namespace of its own, and small socket utilities.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ClientRegistry.h"
#include "NetTestSupport.h"

// The registry values the gateway reads, all removed.
void ClearGatewayValues(kvttest::ClientRegistry& registry);

// A host at 198.51.100.2 in a second network namespace, joined by a veth pair whose local end is
// 198.51.100.1. Made when built, removed when it goes.
class SecondHost {
 public:
  SecondHost();
  ~SecondHost();
  bool Up() const { return up_; }
  // Connects to 198.51.100.1:port; "closed <n>" when the server closed it within keepSeconds,
  // else "open <n>". A server that must close waits the hang bound, so load cannot make it "open".
  std::string TcpProbe(uint16_t port, int keepSeconds = HANG_MS / 1000);
  // Sends one datagram from the second host to 198.51.100.1:port.
  bool SendUdp(uint16_t port, const std::string& data);
  // Whether the second host reaches this host's sockets at all: a datagram to a UDP socket of
  // the test's own arrives, and a TCP listener of its own keeps the connection ("open 0"). A
  // check that something from the second host has no effect is worth something only then.
  std::string UdpReachesUs();
  std::string TcpReachesUs();
  static constexpr const char* LOCAL_ADDRESS = "198.51.100.1";

 private:
  std::string Run(const std::string& args, int waitMs = HANG_MS);
  std::string dir_;
  int calls_ = 0;
  bool up_ = false;
};

// A blocking TCP client of the gateway's log stream on TCP_PORT_LOG.
class LogClient {
 public:
  explicit LogClient(const char* address = "127.0.0.1");
  ~LogClient();
  LogClient(const LogClient&) = delete;
  LogClient& operator=(const LogClient&) = delete;
  bool Connected() const { return connected_; }
  void Close();
  // Everything that arrives until nothing came for quietMs.
  std::string Read(int quietMs);
  // Everything that arrives until the data ends with `end` (a line that must come), or until the
  // connection ends or the hang bound passes.
  std::string ReadUntil(const std::string& end);

 private:
  SOCKET s_ = INVALID_SOCKET;
  bool connected_ = false;
};

// A socket that holds 0.0.0.0:port and shares it with nobody; INVALID_SOCKET if it cannot.
SOCKET HoldPort(uint16_t port);

// Waits until some socket is bound to UDP port `port` (seen in the system's UDP table, so the
// socket is not disturbed); false after waitMs, by default only a hang's bound.
bool WaitForUdpPort(uint16_t port, int waitMs = HANG_MS);
// Waits until no socket is bound to UDP port `port`; false after waitMs.
bool WaitForUdpPortFree(uint16_t port, int waitMs = HANG_MS);

std::string Hex(const std::string& data);
std::string Bytes(const void* data, size_t length);

// The socket layer as Windows behaves where Wine does not, installed as udpSocketApi while the
// object lives (one at a time). A UDP socket reports an ICMP "port unreachable" (10054) or "time
// exceeded" (10052) about an earlier send as an error of its next receive, unless
// SIO_UDP_CONNRESET or SIO_UDP_NETRESET switched that report off; Wine reports neither and does
// not know the second switch. Errors can also be injected into a socket's next receives and sends, and the
// host-name look-up can be given addresses or made to fail.
class FakeSocketLayer {
 public:
  FakeSocketLayer();
  ~FakeSocketLayer();
  FakeSocketLayer(const FakeSocketLayer&) = delete;
  FakeSocketLayer& operator=(const FakeSocketLayer&) = delete;

  // An ICMP report (10054 or 10052) reaches the socket.
  void IcmpReport(SOCKET s, int error);
  // The socket's next `times` receives fail with `error`.
  void FailReceives(SOCKET s, int error, int times);
  // The socket's next `times` sends fail with `error`; nothing is sent.
  void FailSends(SOCKET s, int error, int times);
  // The local host name resolves to these dotted addresses; none: the look-up fails.
  void HostAddresses(const std::vector<std::string>& addresses);
  // The socket's next `count` receives each take a small datagram from `from` (a settings request
  // for COM3, which is also serial data of gateway port 1 and box data for it) before anything
  // that really waits.
  void ForeignDatagrams(SOCKET s, const sockaddr_in& from, long count);
  // More foreign datagrams than a pass may ever drop: a receive loop without its bound ends after
  // them instead of hanging, and the receives it made show it.
  static constexpr long FLOOD = 1000000;
  // Receives made on the socket since the layer was installed.
  long Receives(SOCKET s) { return sockets[s].receives; }

  struct Socket {
    bool connResetOff = false;
    bool netResetOff = false;
    std::vector<int> pending;  // errors for the next receives, first first
    std::vector<int> pendingSends;  // errors for the next sends, first first
    long foreign = 0;  // foreign datagrams still to come, after the errors
    sockaddr_in foreignFrom{};
    long receives = 0;
  };
  std::map<SOCKET, Socket> sockets;
  std::vector<uint32_t> hostAddresses;
  bool hostLookUpFails = false;
};
