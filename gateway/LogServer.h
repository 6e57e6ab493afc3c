// The TCP log stream on TCP_PORT_LOG: one local client at a time gets "%10ld: %s\r\n" lines;
// further local clients wait their turn, a client from another host is closed at once.
// Only the main thread writes lines; the accept thread only takes clients.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gateway {

class LogServer {
 public:
  static LogServer* Instance();
  // Stops the server and forgets the instance (start-up failure only).
  static void Release();

  void Start();
  void Stop();
  void Send(const char* text);
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void HexDump(const char* label, const void* data, size_t count);

  bool enabled = false;
  int32_t port = 0;

 private:
  LogServer() = default;
  ~LogServer();
  static void AcceptThread(void*);

  char lineBuffer[1024] = {};
  char sendBuffer[1024] = {};
  int64_t startTime = 0;
};

}  // namespace gateway
