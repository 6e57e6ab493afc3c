/*
 * Supports the gateway's Wine-side tests by clearing the registry values the gateway reads,
 * driving a second network host through a bash script whose first result line starts with a
 * status, reading the gateway's TCP log stream, watching UDP ports in the system table, and
 * swapping a fake socket layer into udpSocketApi. The fake hooks reach the live FakeSocketLayer
 * through one file-level pointer, so they may only run while a layer object exists. Each socket's
 * injected state lives in a map entry made on first use. A receive hands out queued errors first,
 * then foreign datagrams, then falls through to the real call.
 */
#include "GatewayTestSupport.h"

#include <iphlpapi.h>
#include <mswsock.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "LinkRecords.h"
#include "NetTestSupport.h"
#include "UdpClient.h"
#include <gtest/gtest.h>
#include <fstream>
#include <sstream>

namespace {
// Maps a Unix path onto Wine's Z drive, e.g. "/tmp/x" becomes "Z:\tmp\x".
std::string WindowsPath(const std::string& unixPath) {
  std::string path = "Z:" + unixPath;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}
}  // namespace

void ClearGatewayValues(kvttest::ClientRegistry& registry) {
  for (const char* name : {"ip", "port", "control", "newsettings", "connected", "debugGate", "debug"})
    registry.Delete(name);
  // n runs from 0 to 2, so the names removed range from com0_port to DebugCOM2.
  for (int n = 0; n < 3; ++n)
    for (const char* format : {"com%d_port", "com%d_mode", "com%d_timeout", "com%d_terminator", "DebugCOM%d"}) {
      char name[32];
      snprintf(name, sizeof name, format, n);
      registry.Delete(name);
    }
}

SecondHost::SecondHost() {
  RequireTestNamespace();
  // After a fatal failure dir_ stays empty, which makes the destructor do nothing.
  if (::testing::Test::HasFatalFailure()) return;
  dir_ = "/tmp/kvt-gw-second-" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(WindowsPath(dir_).c_str(), nullptr);
  // The host counts as up only when the script's first line starts with status "0 ".
  up_ = Run("up").rfind("0 ", 0) == 0;
}

SecondHost::~SecondHost() {
  if (dir_.empty()) return;
  Run("down");
  RemoveDirectoryA(WindowsPath(dir_).c_str());
}

std::string SecondHost::Run(const std::string& args, int waitMs) {
  // Each call gets a fresh result file from the counter (result1, result2, …), so no call reads an
  // earlier call's output.
  const std::string result = dir_ + "/result" + std::to_string(++calls_);
  const std::string command = std::string("/bin/bash ") + KVT_SECOND_HOST_SCRIPT + " " + dir_ + " " + result + " " + args;
  const std::optional<std::string> text = RunUnixCommand(command, result, waitMs);
  // No result within waitMs reads as status 1, so callers testing for "0 " see a failure.
  if (!text) return "1 timed out";
  return text->substr(0, text->find('\n'));
}

std::string SecondHost::TcpProbe(uint16_t port, int keepSeconds) {
  // The wait grows by the time the probe keeps the connection, e.g. keepSeconds 2 waits HANG_MS +
  // 2000 ms.
  std::string line = Run("tcp " + std::to_string(port) + " " + std::to_string(keepSeconds), HANG_MS + keepSeconds * 1000);
  // Drops the two-character status prefix, leaving e.g. "open 0"; a shorter line is returned
  // whole.
  return line.size() > 2 ? line.substr(2) : line;
}

bool SecondHost::SendUdp(uint16_t port, const std::string& data) {
  // The data goes in hex so any byte survives the command line, e.g. "probe" becomes "70726f6265".
  return Run("udp " + std::to_string(port) + " " + Hex(data)).rfind("0 ", 0) == 0;
}

namespace {
// A socket of the test's own on every local address, on a port the system picks.
SOCKET BoundAnywhere(int type, uint16_t& port) {
  SOCKET s = socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  int length = sizeof address;
  // Binding to port 0 lets the system choose, and getsockname then reads the chosen port back.
  if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (s != INVALID_SOCKET) closesocket(s);
    return INVALID_SOCKET;
  }
  port = ntohs(address.sin_port);
  return s;
}
}  // namespace

std::string SecondHost::UdpReachesUs() {
  uint16_t port = 0;
  SOCKET s = BoundAnywhere(SOCK_DGRAM, port);
  if (s == INVALID_SOCKET) return "no socket";
  std::string got = "not sent";
  if (SendUdp(port, "probe")) {
    got = "nothing arrived";
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    // Only whole seconds of HANG_MS count here; any remainder is dropped.
    timeval wait{HANG_MS / 1000, 0};
    char buffer[64];
    // select returns 1 only when s itself is readable.
    if (select(0, &readable, nullptr, nullptr, &wait) == 1) {
      const int n = recv(s, buffer, sizeof buffer, 0);
      got = n >= 0 ? std::string(buffer, n) : "receive error";
    }
  }
  closesocket(s);
  return got;
}

std::string SecondHost::TcpReachesUs() {
  uint16_t port = 0;
  SOCKET s = BoundAnywhere(SOCK_STREAM, port);
  if (s == INVALID_SOCKET || listen(s, 1) != 0) return "no listener";
  const std::string probe = TcpProbe(port, 2);  // a listener of our own never closes: 2 s show it kept it
  closesocket(s);
  return probe;
}

LogClient::LogClient(const char* address) {
  s_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(TCP_PORT_LOG);
  to.sin_addr.s_addr = inet_addr(address);
  connected_ = connect(s_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
}

LogClient::~LogClient() { Close(); }

void LogClient::Close() {
  if (s_ != INVALID_SOCKET) closesocket(s_);
  s_ = INVALID_SOCKET;
}

std::string LogClient::Read(int quietMs) {
  std::string got;
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s_, &readable);
    // quietMs is split into seconds and microseconds, e.g. 1500 gives {1, 500000}. The timer
    // restarts each round, so Read ends only after a quiet gap or when the connection ends.
    timeval timeout{quietMs / 1000, (quietMs % 1000) * 1000};
    if (select(0, &readable, nullptr, nullptr, &timeout) != 1) return got;
    char buffer[4096];
    const int n = recv(s_, buffer, sizeof buffer, 0);
    if (n <= 0) return got;
    got.append(buffer, n);
  }
}

std::string LogClient::ReadUntil(const std::string& end) {
  std::string got;
  const DWORD start = GetTickCount();
  // The size test comes first, so got.size() - end.size() never wraps below zero.
  while (got.size() < end.size() || got.compare(got.size() - end.size(), end.size(), end) != 0) {
    // The unsigned tick difference stays correct even when GetTickCount wraps.
    if (GetTickCount() - start > static_cast<DWORD>(HANG_MS)) break;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s_, &readable);
    timeval wait{1, 0};
    // The one-second select lets the deadline be checked again while nothing arrives.
    if (select(0, &readable, nullptr, nullptr, &wait) != 1) continue;
    char buffer[4096];
    const int n = recv(s_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, n);
  }
  return got;
}

SOCKET HoldPort(uint16_t port) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  BOOL exclusive = TRUE;
  // The option is set before bind, so no later socket can share the port.
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

namespace {

// Whether some socket is bound to UDP port `port`, seen in the system's UDP table.
bool UdpPortBound(uint16_t port) {
  ULONG size = 0;
  // A call with no table only reports the size it needs. The 1024 spare bytes cover entries added
  // before the second call.
  GetUdpTable(nullptr, &size, FALSE);
  std::vector<char> buffer(size + 1024);
  auto* table = reinterpret_cast<MIB_UDPTABLE*>(buffer.data());
  size = static_cast<ULONG>(buffer.size());
  if (GetUdpTable(table, &size, FALSE) != NO_ERROR) return false;
  for (DWORD i = 0; i < table->dwNumEntries; ++i)
    if (ntohs(static_cast<u_short>(table->table[i].dwLocalPort)) == port) return true;
  return false;
}

}  // namespace

bool WaitForUdpPort(uint16_t port, int waitMs) {
  return kvttest::WaitUntil([&] { return UdpPortBound(port); }, "a socket on UDP port " + std::to_string(port),
                            std::chrono::milliseconds(waitMs));
}

bool WaitForUdpPortFree(uint16_t port, int waitMs) {
  return kvttest::WaitUntil([&] { return !UdpPortBound(port); }, "UDP port " + std::to_string(port) + " to be free",
                            std::chrono::milliseconds(waitMs));
}

std::string Hex(const std::string& data) {
  // Lowercase and high nibble first, e.g. byte 0x3A gives "3a".
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Bytes(const void* data, size_t length) { return std::string(static_cast<const char*>(data), length); }

// ---- FakeSocketLayer

namespace {

#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

FakeSocketLayer* activeLayer = nullptr;
UdpSocketApi fakeApi;

int WSAAPI FakeIoctl(SOCKET s, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned,
                     WSAOVERLAPPED* overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  // Only the two reset switches are recorded, and every call still goes on to the real WSAIoctl.
  if ((code == SIO_UDP_CONNRESET || code == SIO_UDP_NETRESET) && in != nullptr && inLength >= sizeof(BOOL)) {
    const bool off = *static_cast<BOOL*>(in) == FALSE;
    FakeSocketLayer::Socket& socket = activeLayer->sockets[s];
    (code == SIO_UDP_CONNRESET ? socket.connResetOff : socket.netResetOff) = off;
  }
  return realUdpSocketApi.WSAIoctl(s, code, in, inLength, out, outLength, returned, overlapped, routine);
}

int WSAAPI FakeRecvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* fromLength) {
  FakeSocketLayer::Socket& socket = activeLayer->sockets[s];
  ++socket.receives;
  // Queued errors are served before any foreign datagram.
  if (!socket.pending.empty()) {
    const int error = socket.pending.front();
    socket.pending.erase(socket.pending.begin());
    WSASetLastError(error);
    return SOCKET_ERROR;
  }
  if (socket.foreign > 0) {
    --socket.foreign;
    static const char request[] = {3, 0, 0, 0};
    // The datagram is truncated to the caller's buffer, e.g. a length of 2 copies and returns 2
    // bytes.
    const int n = std::min(length, static_cast<int>(sizeof request));
    std::memcpy(buffer, request, static_cast<size_t>(n));
    // The sender is written only when the caller's address buffer can hold a sockaddr_in.
    if (from != nullptr && fromLength != nullptr && *fromLength >= static_cast<int>(sizeof socket.foreignFrom)) {
      std::memcpy(from, &socket.foreignFrom, sizeof socket.foreignFrom);
      *fromLength = sizeof socket.foreignFrom;
    }
    return n;
  }
  return realUdpSocketApi.recvfrom(s, buffer, length, flags, from, fromLength);
}

int WSAAPI FakeSendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to, int toLength) {
  auto found = activeLayer->sockets.find(s);
  // find rather than operator[], so sends on untracked sockets create no entry.
  if (found != activeLayer->sockets.end() && !found->second.pendingSends.empty()) {
    const int error = found->second.pendingSends.front();
    found->second.pendingSends.erase(found->second.pendingSends.begin());
    WSASetLastError(error);
    return SOCKET_ERROR;
  }
  return realUdpSocketApi.sendto(s, buffer, length, flags, to, toLength);
}

hostent* WSAAPI FakeGetHostByName(const char*) {
  // The statics keep the returned pointer valid after return, but each call overwrites the
  // previous result.
  static hostent entry;
  static std::vector<uint32_t> addresses;
  static std::vector<char*> list;
  if (activeLayer->hostLookUpFails) {
    WSASetLastError(WSANO_RECOVERY);
    return nullptr;
  }
  addresses = activeLayer->hostAddresses;
  list.clear();
  // Each list entry points into addresses, which hold network-order values, and the list ends with
  // a null.
  for (uint32_t& a : addresses) list.push_back(reinterpret_cast<char*>(&a));
  list.push_back(nullptr);
  entry = hostent{};
  entry.h_addrtype = AF_INET;
  entry.h_length = 4;
  entry.h_addr_list = list.data();
  return &entry;
}

}  // namespace

FakeSocketLayer::FakeSocketLayer() {
  activeLayer = this;
  fakeApi = realUdpSocketApi;
  fakeApi.WSAIoctl = FakeIoctl;
  fakeApi.recvfrom = FakeRecvfrom;
  fakeApi.sendto = FakeSendto;
  fakeApi.gethostbyname = FakeGetHostByName;
  // By default the host name resolves to loopback only, in network order.
  hostAddresses.push_back(htonl(INADDR_LOOPBACK));
  // The fake table is installed only after all its hooks are set.
  udpSocketApi = &fakeApi;
}

FakeSocketLayer::~FakeSocketLayer() {
  udpSocketApi = &realUdpSocketApi;
  activeLayer = nullptr;
}

void FakeSocketLayer::IcmpReport(SOCKET s, int error) {
  Socket& socket = sockets[s];
  // Any error other than WSAECONNRESET is governed by the net-reset switch.
  const bool off = error == WSAECONNRESET ? socket.connResetOff : socket.netResetOff;
  if (!off) socket.pending.push_back(error);
}

void FakeSocketLayer::FailReceives(SOCKET s, int error, int times) {
  // New errors queue behind those already pending.
  for (int i = 0; i < times; ++i) sockets[s].pending.push_back(error);
}

void FakeSocketLayer::FailSends(SOCKET s, int error, int times) {
  for (int i = 0; i < times; ++i) sockets[s].pendingSends.push_back(error);
}

void FakeSocketLayer::ForeignDatagrams(SOCKET s, const sockaddr_in& from, long count) {
  // The count replaces any remaining foreign datagrams rather than adding to them.
  sockets[s].foreign = count;
  sockets[s].foreignFrom = from;
}

void FakeSocketLayer::HostAddresses(const std::vector<std::string>& addresses) {
  // An empty list makes the later look-up fail with WSANO_RECOVERY.
  hostLookUpFails = addresses.empty();
  hostAddresses.clear();
  for (const std::string& a : addresses) hostAddresses.push_back(inet_addr(a.c_str()));
}
