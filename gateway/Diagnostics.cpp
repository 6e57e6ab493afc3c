#include "gateway/Diagnostics.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "gateway/GatewayText.h"
#include "gateway/Sockets.h"
#include "LinkRecords.h"

namespace gateway {

bool debugGate = false;

namespace {

constexpr size_t LINE_CHARS = 2048;
constexpr wchar_t PREFIX[] = L"[GATEWAY] ";
constexpr size_t PREFIX_CHARS = 10;
// A code page may need up to four bytes for one UTF-16 unit: room for the worst case, so a
// long line is never lost to a conversion that does not fit.
char conversionBuffer[LINE_CHARS * 4];

std::unique_ptr<wchar_t[]> NewLine() {
  auto line = std::unique_ptr<wchar_t[]>(new (std::nothrow) wchar_t[LINE_CHARS]());
  if (line) wcscpy(line.get(), PREFIX);
  return line;
}

}  // namespace

void SendGatewayDebugLine(const wchar_t* text) {
  SOCKET s = OpenUnboundUdpSocket();
  if (s == INVALID_SOCKET) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(UDP_PORT_DEBUG);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(wcslen(text)), conversionBuffer,
                                   sizeof conversionBuffer, nullptr, nullptr);
  if (length > static_cast<int>(MAX_UDP_MESSAGE_SIZE)) length = MAX_UDP_MESSAGE_SIZE;
  if (length > 0) sendto(s, conversionBuffer, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  closesocket(s);
}

void GatewayDebugPrintf(const wchar_t* format, ...) {
  if (!debugGate) return;
  auto line = NewLine();
  if (!line) return;
  va_list args;
  va_start(args, format);
  // At most 2037 characters after the prefix; the buffer's last character stays zero.
  _vsnwprintf(line.get() + PREFIX_CHARS, LINE_CHARS - PREFIX_CHARS - 1, format, args);
  va_end(args);
  SendGatewayDebugLine(line.get());
}

void GatewayDebugHexDump(const wchar_t* label, const void* data, size_t count) {
  if (!debugGate) return;
  auto line = NewLine();
  if (!line) return;
  bool fits = false;
  size_t used = AppendWhole(line.get(), LINE_CHARS, PREFIX_CHARS, label, fits);
  if (fits) used = AppendWhole(line.get(), LINE_CHARS, used, L" ", fits);
  if (fits) AppendHexPieces(line.get(), LINE_CHARS, used, data, count);
  SendGatewayDebugLine(line.get());
}

}  // namespace gateway
