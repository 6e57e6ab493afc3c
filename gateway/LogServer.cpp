#include "gateway/LogServer.h"

#include <winsock2.h>
#include <windows.h>
#include <process.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <deque>

#include "gateway/GatewayText.h"
#include "gateway/LocalHost.h"
#include "LinkRecords.h"

namespace gateway {

namespace {
LogServer* instance = nullptr;
std::atomic<SOCKET> listenSocket{INVALID_SOCKET};
std::atomic<SOCKET> clientSocket{INVALID_SOCKET};
std::atomic<bool> acceptRunning{false};
std::atomic<bool> stopRequested{false};
uintptr_t acceptThread = 0;

void CloseSocket(std::atomic<SOCKET>& s) {
  SOCKET old = s.exchange(INVALID_SOCKET);
  if (old != INVALID_SOCKET) closesocket(old);
}

// Local clients that connected while another was served, oldest first; only the accept thread
// touches them. At most the listen backlog's worth; beyond it clients wait in the backlog.
constexpr size_t MAX_WAITING_CLIENTS = 10;
std::deque<SOCKET> waitingClients;

// Takes one connection from the backlog: one that is not on this host is closed at once, also
// while a local client is served; a local one is served, or waits its turn. False when none was
// waiting.
bool TakeConnection() {
  sockaddr_in from{};
  int fromLength = sizeof from;
  SOCKET s = accept(listenSocket.load(), reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (s == INVALID_SOCKET) return false;
  if (from.sin_family != AF_INET || !IsLocalHostAddress(from.sin_addr.s_addr)) {
    closesocket(s);
    return true;
  }
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  waitingClients.push_back(s);
  return true;
}

void ServeClients() {
  while (waitingClients.size() < MAX_WAITING_CLIENTS && TakeConnection()) {
  }
  if (clientSocket.load() == INVALID_SOCKET && !waitingClients.empty()) {
    clientSocket.store(waitingClients.front());
    waitingClients.pop_front();
  }
}

void CloseWaitingClients() {
  for (SOCKET s : waitingClients) closesocket(s);
  waitingClients.clear();
}
}  // namespace

LogServer* LogServer::Instance() {
  if (!instance) instance = new LogServer();
  return instance;
}

void LogServer::Release() {
  delete instance;
  instance = nullptr;
}

LogServer::~LogServer() { Stop(); }

void LogServer::Start() {
  port = TCP_PORT_LOG;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return;
  listenSocket.store(s);
  BOOL reuse = TRUE;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<u_short>(port));
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == SOCKET_ERROR) {
    Stop();
  } else if (listen(s, 10) == SOCKET_ERROR) {
    Stop();
  }
  startTime = _time64(nullptr);
  acceptThread = _beginthread(&LogServer::AcceptThread, 0, nullptr);
}

void LogServer::AcceptThread(void*) {
  acceptRunning.store(true);
  while (!stopRequested.load()) {
    if (listenSocket.load() != INVALID_SOCKET) ServeClients();
    Sleep(1);
  }
  CloseSocket(clientSocket);
  CloseWaitingClients();
  acceptRunning.store(false);
}

void LogServer::Stop() {
  const bool wasRunning = acceptRunning.load();
  stopRequested.store(true);
  while (wasRunning && acceptRunning.load()) Sleep(1);
  stopRequested.store(false);
  CloseSocket(clientSocket);
  CloseSocket(listenSocket);
}

void LogServer::Send(const char* text) {
  SOCKET s = clientSocket.load();
  if (s == INVALID_SOCKET) return;
  const auto seconds = static_cast<int32_t>(_time64(nullptr) - startTime);
  const size_t length = FormatLogLine(sendBuffer, sizeof sendBuffer, seconds, text);
  if (send(s, sendBuffer, static_cast<int>(length), 0) == SOCKET_ERROR) {
    const int error = WSAGetLastError();
    if (error != ERROR_WOULD_BLOCK && error != ERROR_DISCONNECTED) CloseSocket(clientSocket);
  }
}

void LogServer::Printf(const char* format, ...) {
  if (!enabled) return;
  va_list args;
  va_start(args, format);
  vsnprintf(lineBuffer, sizeof lineBuffer, format, args);
  va_end(args);
  Send(lineBuffer);
}

void LogServer::HexDump(const char* label, const void* data, size_t count) {
  if (!enabled) return;
  bool fits = false;
  lineBuffer[0] = 0;
  size_t used = AppendWhole(lineBuffer, sizeof lineBuffer, 0, label, fits);
  if (fits) used = AppendWhole(lineBuffer, sizeof lineBuffer, used, ": ", fits);
  if (fits) AppendHexPieces(lineBuffer, sizeof lineBuffer, used, data, count);
  Send(lineBuffer);
}

}  // namespace gateway
