#include "SocketLayer.h"

#include <winsock2.h>

namespace {
// Each start is matched by exactly one end on the thread that made it.
thread_local bool socketsStarted = false;
}  // namespace

BOOL AfxSocketInit() {
  if (socketsStarted) return TRUE;
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return FALSE;
  socketsStarted = true;
  return TRUE;
}

void AfxSocketWindowsEnd();

void AfxSocketTerm() {
  AfxSocketWindowsEnd();
  if (!socketsStarted) return;
  WSACleanup();
  socketsStarted = false;
}
