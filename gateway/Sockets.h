// The gateway's UDP sockets: UdpServer (settings socket and port sockets), ComChannel (one
// gateway port) and BoxSocket (box socket and CW socket). All are non-blocking, bound to any
// local address with address reuse, and deaf to the connection-reset and network-reset reports
// Windows raises for UDP after an ICMP "port unreachable" or "time exceeded".
#pragma once

#include <winsock2.h>

#include <cstddef>
#include <cstdint>

#include "gateway/GatewayText.h"

// Not in every toolchain's headers: switches off the network-reset report of a UDP socket.
#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

namespace gateway {

// Milliseconds, monotonic.
uint64_t NowMs();

// A socket that failed for real is opened again no sooner than this after the failure.
constexpr uint64_t REOPEN_DELAY_MS = 1000;

// A fresh non-blocking UDP socket, not bound (debug lines and the like).
SOCKET OpenUnboundUdpSocket();
// A non-blocking UDP socket bound to 0.0.0.0:port; INVALID_SOCKET on failure, with `error` set
// when the bind was refused.
SOCKET OpenBoundUdpSocket(uint16_t port, int& error);

// One non-blocking receive. `buffer` must hold capacity + 1 bytes. `length` is the byte count
// for Data, `error` the socket error for Failed. A receive error that is no failure of the
// socket itself is Nothing, logged once until the socket's next datagram from a sender it accepts.
struct Receipt {
  Received outcome = Received::Nothing;
  int length = 0;
  int error = 0;
  sockaddr_in from{};
};
Receipt ReceiveFrom(SOCKET s, void* buffer, size_t capacity);

// Whether a socket takes datagrams from this source.
using SenderCheck = bool (*)(const sockaddr_in& from);
// Receives as ReceiveFrom until a datagram comes from a sender `accepted` takes, or none waits:
// a datagram from anyone else, whatever its length, is dropped with no log and no effect, so it
// never costs an accepted sender its turn. After MAX_FOREIGN_DROPS_PER_PASS of them the call
// yields Foreign and leaves the rest waiting, so a flood cannot hold the loop.
Receipt ReceiveAccepted(SOCKET s, void* buffer, size_t capacity, SenderCheck accepted);
// One bad datagram must not cut a link: an empty or oversize one is logged as dropped ("<source>:
// empty datagram dropped") and the socket stays open. True when `r` was one.
bool DroppedAsBad(const Receipt& r, const wchar_t* source, size_t capacity);

class UdpServer {
 public:
  UdpServer() = default;
  virtual ~UdpServer();
  UdpServer(const UdpServer&) = delete;
  UdpServer& operator=(const UdpServer&) = delete;

  bool Open(uint16_t port);
  // Bytes sent, 0 when nothing was sent; a failed send loses that datagram only, unless the
  // socket itself is broken: then it is closed for a later reopen.
  int SendTo(const sockaddr_in& to, const void* data, int length);
  void Close();
  bool IsOpen() const { return socket != INVALID_SOCKET; }
  // Closes after a failure of the socket itself; ReopenDue tells when to try again.
  void Fail(int error);
  bool ReopenDue() const;

  SOCKET socket = INVALID_SOCKET;
  sockaddr_in localAddress{};
  uint16_t port = 0;
  int32_t lastError = 0;
  uint64_t failedAt = 0;  // 0: not failed
};

// What the client window was last told about a port.
struct ToldState {
  bool valid = false;
  int32_t Mode = 0;
  int32_t Port = 0;
  bool open = false;
};

class ComChannel {
 public:
  ComChannel() = default;
  ~ComChannel();
  // Makes the socket follow com<N>_mode and com<N>_port: 1 when they changed or the socket did
  // not agree with Mode (it was then closed and, for a nonzero Mode, opened again), else 0.
  int Reconfigure(unsigned n);
  bool Untold() const;
  void NoteTold();

  UdpServer server;
  int32_t Port = 0;
  int32_t Mode = 0;
  // Enabled, but its data port clashes with another socket of the gateway: kept closed and
  // unanswered by the settings service until the clash is gone.
  bool refused = false;
  // The refusal's log line was written; a settings load asks for it again.
  bool refusalLogged = false;
  // Where the port's box data goes; a move to another COM number forgets it.
  sockaddr_in peer{};
  // The peer came from this port's own socket: a driver's data link, which reads the port's box
  // data. A settings answer then leaves it where it is.
  bool peerFromDataLink = false;
  ToldState told;
};

class BoxSocket {
 public:
  BoxSocket() = default;
  ~BoxSocket();
  BoxSocket(const BoxSocket&) = delete;
  BoxSocket& operator=(const BoxSocket&) = delete;

  bool Open(int port);
  void Close();
  bool IsOpen() const { return socket != INVALID_SOCKET; }
  void Fail();
  bool ReopenDue() const;

  SOCKET socket = INVALID_SOCKET;
  uint64_t failedAt = 0;  // 0: not failed
};

// A refused port's line, on the log stream and as a debug line.
void ReportPortRefusal(const char* text);

// A peer nothing has been learnt for yet.
bool PeerAddressIsZero(const sockaddr_in& address);

}  // namespace gateway
