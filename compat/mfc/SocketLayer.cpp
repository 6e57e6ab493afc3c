#include "SocketLayer.h"

#include <winsock2.h>

#include "ThreadSlot.h"

namespace {
// Each start is matched by exactly one end on the thread that made it.
ThreadSlot<bool> socketsStarted;
}  // namespace

BOOL AfxSocketInit() {
  if (socketsStarted.Get()) return TRUE;
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return FALSE;
  socketsStarted.Set(true);
  return TRUE;
}

void AfxSocketWindowsEnd();

void AfxSocketTerm() {
  AfxSocketWindowsEnd();
  if (!socketsStarted.Get()) return;
  WSACleanup();
  socketsStarted.Set(false);
}
