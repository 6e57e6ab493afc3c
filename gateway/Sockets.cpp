#include "gateway/Sockets.h"

#include <windows.h>
#include <mswsock.h>

#include <cstdio>
#include <map>

#include "UdpClient.h"
#include "gateway/Diagnostics.h"
#include "gateway/Gateway.h"
#include "gateway/GatewayClock.h"
#include "gateway/GatewayNames.h"
#include "gateway/LogServer.h"
#include "gateway/PortRefusal.h"
#include "gateway/Registry.h"
#include "LinkRecords.h"

namespace gateway {

uint64_t NowMs() { return gatewayClock->NowMs(); }

namespace {
constexpr int RECEIVE_BUFFER_BYTES = 1 << 20;

// The last receive error logged per socket since its last datagram: a soft error is logged once.
std::map<SOCKET, int> loggedReceiveErrors;

void PrepareUdpSocket(SOCKET s) {
  BOOL reuse = TRUE;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  // An ICMP "port unreachable" or "time exceeded" about an earlier send must not surface as an
  // error on this socket's receives.
  for (DWORD code : {static_cast<DWORD>(SIO_UDP_CONNRESET), static_cast<DWORD>(SIO_UDP_NETRESET)}) {
    BOOL report = FALSE;
    DWORD returned = 0;
    udpSocketApi->WSAIoctl(s, code, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
  }
}

void CloseHandleOf(SOCKET& s) {
  if (s != INVALID_SOCKET) {
    loggedReceiveErrors.erase(s);
    closesocket(s);
  }
  s = INVALID_SOCKET;
}

uint16_t BoundPort(SOCKET s) {
  sockaddr_in local{};
  int length = sizeof local;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}

// A receive error that is not the socket's own failure counts as nothing received; it is logged
// once, not at every pass it repeats.
void NoteReceiveError(SOCKET s, const Receipt& r) {
  if (r.outcome != Received::Nothing || r.error == 0 || r.error == ERROR_WOULD_BLOCK) return;
  auto [entry, added] = loggedReceiveErrors.try_emplace(s, r.error);
  if (!added && entry->second == r.error) return;
  entry->second = r.error;
  GatewayDebugPrintf(L"UDP port %u receive error %ld: nothing received", static_cast<unsigned>(BoundPort(s)),
                     static_cast<long>(r.error));
  WSASetLastError(r.error);  // the box receive still reports it as the thread's last error
}

// The clash of gateway port n's data port with the gateway's other sockets, logged once until
// it ends or the settings are loaded again.
PortClash CheckDataPort(unsigned n, ComChannel& channel) {
  PortValues ports[GATEWAY_PORTS];
  for (unsigned j = 0; j < GATEWAY_PORTS; ++j) ports[j] = {channels[j].Mode, static_cast<uint32_t>(channels[j].Port)};
  ports[n] = {channel.Mode, static_cast<uint32_t>(channel.Port)};
  unsigned other = 0;
  const PortClash clash = channel.Mode == 0 ? PortClash::None
                                            : DataPortClash(n, ports, GATEWAY_PORTS, boxPort, other);
  if (clash == PortClash::None) {
    channel.refusalLogged = false;
    return clash;
  }
  if (channel.refusalLogged) return clash;
  channel.refusalLogged = true;
  char text[160];
  const auto com = static_cast<unsigned>(channel.Port);
  const unsigned dataPort = ComDataPort(com);
  if (clash == PortClash::NoPort) {
    snprintf(text, sizeof text, "COM%u refused: its data port %u is outside 1-65535", com, dataPort);
  } else if (clash == PortClash::OwnPort) {
    snprintf(text, sizeof text, "COM%u refused: its data port %u is a fixed port of the gateway", com, dataPort);
  } else if (clash == PortClash::BoxPort) {
    snprintf(text, sizeof text, "COM%u refused: its data port %u is the box port", com, dataPort);
  } else {
    snprintf(text, sizeof text, "COM%u refused: its data port %u is that of gateway port %u", com, dataPort, other);
  }
  ReportPortRefusal(text);
  return clash;
}

bool Due(uint64_t failedAt) { return failedAt == 0 || NowMs() - failedAt >= REOPEN_DELAY_MS; }

uint64_t FailureTime() {
  const uint64_t now = NowMs();
  return now == 0 ? 1 : now;
}
}  // namespace

SOCKET OpenUnboundUdpSocket() {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s != INVALID_SOCKET) PrepareUdpSocket(s);
  return s;
}

SOCKET OpenBoundUdpSocket(uint16_t port, int& error) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return s;
  PrepareUdpSocket(s);
  // The loop takes one datagram per socket and pass: a burst from a driver or the box waits in
  // the socket, and a system that charges each small datagram a whole buffer page (Linux under
  // Wine) would drop a burst of a few hundred with its default size.
  int receiveBuffer = RECEIVE_BUFFER_BYTES;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer), sizeof receiveBuffer);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == SOCKET_ERROR) {
    error = WSAGetLastError();
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

Receipt ReceiveFrom(SOCKET s, void* buffer, size_t capacity) {
  Receipt r;
  int fromLength = sizeof r.from;
  const int result = udpSocketApi->recvfrom(s, static_cast<char*>(buffer), static_cast<int>(capacity + 1), 0,
                                            reinterpret_cast<sockaddr*>(&r.from), &fromLength);
  r.error = result < 0 ? udpSocketApi->WSAGetLastError() : 0;
  r.outcome = ClassifyReceive(result, r.error, capacity);
  r.length = result > 0 ? result : 0;
  NoteReceiveError(s, r);
  return r;
}

Receipt ReceiveAccepted(SOCKET s, void* buffer, size_t capacity, SenderCheck accepted) {
  for (int dropped = 0; dropped < MAX_FOREIGN_DROPS_PER_PASS; ++dropped) {
    const Receipt r = ReceiveFrom(s, buffer, capacity);
    if (r.outcome == Received::Nothing || r.outcome == Received::Failed) return r;
    if (accepted(r.from)) {
      loggedReceiveErrors.erase(s);  // a soft error that comes back is logged again
      return r;
    }
  }
  Receipt r;
  r.outcome = Received::Foreign;
  return r;
}

bool DroppedAsBad(const Receipt& r, const wchar_t* source, size_t capacity) {
  if (r.outcome == Received::Empty) {
    GatewayDebugPrintf(L"%ls: empty datagram dropped", source);
  } else if (r.outcome == Received::Oversize) {
    GatewayDebugPrintf(L"%ls: datagram over %d bytes dropped", source, static_cast<int>(capacity));
  } else {
    return false;
  }
  return true;
}

void ReportPortRefusal(const char* text) {
  LogServer::Instance()->Printf("%s", text);
  GatewayDebugPrintf(L"%hs", text);
}

bool PeerAddressIsZero(const sockaddr_in& address) {
  return address.sin_addr.s_addr == 0 && address.sin_port == 0;
}

// UdpServer

UdpServer::~UdpServer() { Close(); }

bool UdpServer::Open(uint16_t newPort) {
  port = newPort;
  Close();
  int error = 0;
  localAddress = sockaddr_in{};
  localAddress.sin_family = AF_INET;
  localAddress.sin_port = htons(port);
  socket = OpenBoundUdpSocket(port, error);
  if (IsOpen()) failedAt = 0;
  return IsOpen();
}

int UdpServer::SendTo(const sockaddr_in& to, const void* data, int length) {
  if (!IsOpen()) return 0;
  const int sent = sendto(socket, static_cast<const char*>(data), length, 0,
                          reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (sent != SOCKET_ERROR) return sent;
  lastError = WSAGetLastError();
  if (IsSocketFailure(lastError)) Fail(lastError);
  return 0;
}

void UdpServer::Close() { CloseHandleOf(socket); }

void UdpServer::Fail(int error) {
  lastError = error;
  Close();
  failedAt = FailureTime();
}

bool UdpServer::ReopenDue() const { return Due(failedAt); }

// ComChannel

ComChannel::~ComChannel() = default;

int ComChannel::Reconfigure(unsigned n) {
  char name[32];
  uint32_t mode = 0;
  uint32_t comPort = 0;
  snprintf(name, sizeof name, REG_COM_MODE, static_cast<int>(n));
  ReadRegistryDWORD(name, mode, 0);
  snprintf(name, sizeof name, REG_COM_PORT, static_cast<int>(n));
  ReadRegistryDWORD(name, comPort, 0);

  const bool changed = static_cast<int32_t>(mode) != Mode || static_cast<int32_t>(comPort) != Port;
  if (changed) {
    // Another COM number is another driver's port: box data must not go on to the old number's
    // data link, and the new number's first settings answer or data link must be able to take it.
    if (static_cast<int32_t>(comPort) != Port) {
      peer = sockaddr_in{};
      peerFromDataLink = false;
    }
    Mode = static_cast<int32_t>(mode);
    Port = static_cast<int32_t>(comPort);
  }
  refused = CheckDataPort(n, *this) != PortClash::None;
  if (refused) {
    const bool wasOpen = server.IsOpen();
    server.Close();
    return changed || wasOpen ? 1 : 0;
  }
  // A socket that failed for real waits out its reopen delay.
  const bool agrees = server.IsOpen() == (Mode != 0) || (Mode != 0 && !server.ReopenDue());
  if (!changed && agrees) return 0;
  server.Close();
  if (Mode == 0) return 1;
  const bool reopened = server.failedAt != 0;
  if (server.Open(ComDataPort(static_cast<uint32_t>(Port))) && reopened)
    GatewayDebugPrintf(L"COM%d socket reopened", Port);
  return 1;
}

bool ComChannel::Untold() const {
  return !told.valid || told.Mode != Mode || told.Port != Port || told.open != server.IsOpen();
}

void ComChannel::NoteTold() {
  told.valid = true;
  told.Mode = Mode;
  told.Port = Port;
  told.open = server.IsOpen();
}

// BoxSocket

BoxSocket::~BoxSocket() { Close(); }

bool BoxSocket::Open(int port) {
  Close();
  failedAt = 0;  // a failed open waits for its owner: a new address, or Fail for a later retry
  int error = 0;
  socket = OpenBoundUdpSocket(static_cast<uint16_t>(port & 0xFFFF), error);
  if (!IsOpen() && error != 0) GatewayDebugPrintf(L"KTVBOX start failed %ld", static_cast<long>(error));
  return IsOpen();
}

void BoxSocket::Close() { CloseHandleOf(socket); }

void BoxSocket::Fail() {
  Close();
  failedAt = FailureTime();
}

bool BoxSocket::ReopenDue() const { return failedAt != 0 && Due(failedAt); }

}  // namespace gateway
