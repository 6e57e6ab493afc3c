// The TCP log stream on TCP_PORT_LOG: one local client at a time gets "%10ld: %s\r\n" lines;
// further local clients wait their turn, a client from another host is closed at once.
// Only the main thread writes lines; the accept thread only takes clients, and sleeps until one
// connects, the served client is dropped, or the server stops.
// A line is never cut: a line the client's connection takes only in part is finished before the
// next one, and lines that find no room are dropped whole. A client that takes nothing for
// CLIENT_STALL_MS is closed, so the next waiting client is served.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gateway {

constexpr uint64_t CLIENT_STALL_MS = 10000;

class LogServer {
 public:
  static LogServer* Instance();
  // Stops the server and forgets the instance (start-up failure only).
  static void Release();

  void Start();
  void Stop();
  void Send(const char* text);
  // Send at a time of the caller's monotonic millisecond clock: the stall bound runs on it.
  void SendAt(const char* text, uint64_t nowMs);
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void HexDump(const char* label, const void* data, size_t count);

  bool enabled = false;
  int32_t port = 0;

 private:
  LogServer() = default;
  ~LogServer();
  static void AcceptThread(void*);
  // Closes the served client and forgets what was left of its line.
  void Drop();
  // Sends the rest of a partly sent line; true when nothing of it is left.
  bool FinishPending(uintptr_t client);
  // Closes the client when it has taken nothing for CLIENT_STALL_MS.
  void CheckStall(uint64_t nowMs);

  char lineBuffer[1024] = {};
  char sendBuffer[1024] = {};
  uint64_t startMs = 0;  // when Start ran, on the gateway's clock
  // The unsent rest of the line in sendBuffer, for the client it was begun for.
  size_t pendingOffset = 0;
  size_t pendingLength = 0;
  uintptr_t pendingClient = ~uintptr_t{0};
  // Since when the client has taken nothing (a line dropped or left in part).
  uint64_t stalledSince = 0;
  bool stalled = false;
};

}  // namespace gateway
