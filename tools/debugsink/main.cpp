// debugsink: prints the debug lines that arrive on 127.0.0.1:11178 (driver and gateway) and the
// gateway's TCP log stream on 127.0.0.1:11200, for the given number of seconds.
// Usage: debugsink [seconds]
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "LinkRecords.h"

namespace {
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Fails while nothing listens on the log port; main then tries again later.
SOCKET ConnectLog() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const sockaddr_in to = Loopback(TCP_PORT_LOG);
  if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  printf("debugsink: log stream connected\n");
  return s;
}
}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? atoi(argv[1]) : 30;
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET lines = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  const sockaddr_in local = Loopback(UDP_PORT_DEBUG);
  if (bind(lines, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    fprintf(stderr, "debugsink: cannot bind 127.0.0.1:%u\n", UDP_PORT_DEBUG);
    return 1;
  }
  printf("debugsink: listening on 127.0.0.1:%u\n", UDP_PORT_DEBUG);
  fflush(stdout);
  SOCKET log = INVALID_SOCKET;
  ULONGLONG lastTry = 0;
  bool atLineStart = true;
  // The run ends at a fixed time, whatever traffic arrives.
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
  while (GetTickCount64() < end) {
    // Connection attempts are at least 500 ms apart; lastTry starts at 0, so the first attempt
    // happens at once.
    if (log == INVALID_SOCKET && GetTickCount64() - lastTry > 500) {
      lastTry = GetTickCount64();
      log = ConnectLog();
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(lines, &readable);
    if (log != INVALID_SOCKET) FD_SET(log, &readable);
    // A 100 ms select timeout makes sure the end time and the reconnect are checked regularly even
    // when nothing arrives.
    timeval timeout{0, 100000};
    if (select(0, &readable, nullptr, nullptr, &timeout) <= 0) continue;
    char data[2048];
    if (FD_ISSET(lines, &readable)) {
      const int n = recv(lines, data, sizeof data - 1, 0);
      // %.*s prints exactly n bytes, so the datagram needs no terminator, and an empty datagram
      // prints an empty line.
      if (n >= 0) printf("debug: %.*s\n", n, data);
    }
    if (log != INVALID_SOCKET && FD_ISSET(log, &readable)) {
      const int n = recv(log, data, sizeof data - 1, 0);
      if (n > 0) {
        // One "log: " per line; a line may come in pieces.
        for (int i = 0; i < n; ++i) {
          if (atLineStart) printf("log: ");
          if (data[i] != '\r') putchar(data[i]);
          // atLineStart carries over between receives, so a line split across pieces gets only one
          // prefix; '\r' is dropped so CRLF endings print as single newlines.
          atLineStart = data[i] == '\n';
        }
      } else {
        // recv returns 0 when the gateway closes the stream and a negative value on error; either
        // way the socket is dropped and the reconnect starts again.
        closesocket(log);
        log = INVALID_SOCKET;
      }
    }
    fflush(stdout);
  }
  WSACleanup();
  return 0;
}
