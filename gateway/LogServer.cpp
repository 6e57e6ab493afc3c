#include "gateway/LogServer.h"

#include <winsock2.h>
#include <windows.h>
#include <process.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <deque>

#include "gateway/GatewayText.h"
#include "gateway/LocalHost.h"
#include "gateway/Sockets.h"
#include "LinkRecords.h"

namespace gateway {

namespace {
LogServer* instance = nullptr;
std::atomic<SOCKET> listenSocket{INVALID_SOCKET};
std::atomic<SOCKET> clientSocket{INVALID_SOCKET};
std::atomic<bool> acceptRunning{false};
std::atomic<bool> stopRequested{false};
uintptr_t acceptThread = 0;
// Set by a connection waiting in the backlog, and by the wake event: a stop, or a dropped client
// whose place the next waiting client takes.
WSAEVENT acceptEvent = WSA_INVALID_EVENT;
HANDLE wakeEvent = nullptr;

void CloseSocket(std::atomic<SOCKET>& s) {
  SOCKET old = s.exchange(INVALID_SOCKET);
  if (old != INVALID_SOCKET) closesocket(old);
}

void DropClient() {
  CloseSocket(clientSocket);
  if (wakeEvent) SetEvent(wakeEvent);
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
  // An accepted socket inherits the listener's event selection; a client needs none.
  WSAEventSelect(s, nullptr, 0);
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
    // The place freed in the queue may take a client still in the backlog.
    while (waitingClients.size() < MAX_WAITING_CLIENTS && TakeConnection()) {
    }
  }
}

void CloseWaitingClients() {
  for (SOCKET s : waitingClients) closesocket(s);
  waitingClients.clear();
}

// A send that failed so leaves the client in place; any other failure drops it.
bool KeepsClient(int error) { return error == ERROR_WOULD_BLOCK || error == ERROR_DISCONNECTED; }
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
  if (!wakeEvent) wakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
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
  } else {
    acceptEvent = WSACreateEvent();
    WSAEventSelect(s, acceptEvent, FD_ACCEPT);
  }
  startMs = NowMs();
  acceptThread = _beginthread(&LogServer::AcceptThread, 0, nullptr);
}

void LogServer::AcceptThread(void*) {
  acceptRunning.store(true);
  while (!stopRequested.load()) {
    const SOCKET listener = listenSocket.load();
    if (listener != INVALID_SOCKET) ServeClients();
    HANDLE waits[] = {wakeEvent, acceptEvent};
    const DWORD count = listener != INVALID_SOCKET && acceptEvent != WSA_INVALID_EVENT ? 2 : 1;
    WaitForMultipleObjects(count, waits, FALSE, INFINITE);
    if (count == 2) {
      WSANETWORKEVENTS seen{};
      WSAEnumNetworkEvents(listener, acceptEvent, &seen);  // resets the event
    }
  }
  CloseSocket(clientSocket);
  CloseWaitingClients();
  acceptRunning.store(false);
}

void LogServer::Stop() {
  const bool wasRunning = acceptRunning.load();
  stopRequested.store(true);
  if (wakeEvent) SetEvent(wakeEvent);
  while (wasRunning && acceptRunning.load()) Sleep(1);
  stopRequested.store(false);
  CloseSocket(clientSocket);
  CloseSocket(listenSocket);
  if (acceptEvent != WSA_INVALID_EVENT) WSACloseEvent(acceptEvent);
  acceptEvent = WSA_INVALID_EVENT;
}

void LogServer::Send(const char* text) { SendAt(text, NowMs()); }

void LogServer::Drop() {
  DropClient();
  pendingLength = 0;
  stalled = false;
}

bool LogServer::FinishPending(uintptr_t client) {
  while (pendingLength > 0) {
    const int sent = send(static_cast<SOCKET>(client), sendBuffer + pendingOffset, static_cast<int>(pendingLength), 0);
    if (sent == SOCKET_ERROR) {
      if (!KeepsClient(WSAGetLastError())) Drop();
      return false;
    }
    pendingOffset += static_cast<size_t>(sent);
    pendingLength -= static_cast<size_t>(sent);
  }
  return true;
}

void LogServer::CheckStall(uint64_t nowMs) {
  if (!stalled) {
    stalled = true;
    stalledSince = nowMs;
  } else if (nowMs - stalledSince >= CLIENT_STALL_MS) {
    Drop();
  }
}

void LogServer::SendAt(const char* text, uint64_t nowMs) {
  SOCKET s = clientSocket.load();
  if (s == INVALID_SOCKET) return;
  const auto client = static_cast<uintptr_t>(s);
  if (pendingClient != client) {
    pendingLength = 0;
    stalled = false;
  }
  const bool hadPending = pendingLength > 0;
  if (!FinishPending(client)) {
    // Behind the rest of the last line there is no room: this line is dropped whole.
    if (clientSocket.load() == s) CheckStall(nowMs);
    return;
  }
  if (hadPending) stalled = false;
  // On the gateway's clock, not the calendar: a clock set back or forward moves no line's seconds.
  const auto seconds = static_cast<int32_t>((NowMs() - startMs) / 1000);
  const size_t length = FormatLogLine(sendBuffer, sizeof sendBuffer, seconds, text);
  const int sent = send(s, sendBuffer, static_cast<int>(length), 0);
  if (sent == SOCKET_ERROR && !KeepsClient(WSAGetLastError())) {
    Drop();
    return;
  }
  pendingClient = client;
  if (sent == static_cast<int>(length)) {
    stalled = false;
    return;
  }
  // Part of the line went, or none: the rest goes before the next line; a line of which
  // nothing went is dropped whole.
  if (sent > 0) {
    pendingOffset = static_cast<size_t>(sent);
    pendingLength = length - static_cast<size_t>(sent);
  }
  CheckStall(nowMs);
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
