// clientsim: a stand-in for the client program. It writes the gateway's registry values, shows
// the "Halvoren KVT Client" window, prints every message the window gets, sends CW messages to
// the gateway and prints the acknowledgements that come back on UDP_PORT_CW_ACK.
// Usage: clientsim [--seconds N] [--set name=number]... [--text name=text]... [--cw hex]...
// With --seconds 0 it only writes the registry values.
// Registry values are written first; the CW messages go out one second after the start.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ClientWindow.h"
#include "LinkRecords.h"
#include "gateway/GatewayNames.h"

namespace {

void PrintMessage(const ClientMessage& m) {
  // COMSTATE carries the port number in wParam, and a nonzero lParam means open; VERSION prints
  // wParam in hex and lParam in decimal.
  if (m.message == gateway::WM_GATEWAY_COMSTATE)
    printf("clientsim: COMSTATE port %d %s\n", static_cast<int>(m.wParam), m.lParam ? "open" : "closed");
  else if (m.message == gateway::WM_GATEWAY_VERSION)
    printf("clientsim: VERSION 0x%X %d\n", static_cast<unsigned>(m.wParam), static_cast<int>(m.lParam));
  else
    printf("clientsim: message 0x%X %llu %lld\n", m.message, static_cast<unsigned long long>(m.wParam),
           static_cast<long long>(m.lParam));
  // Flushed after each message, so each line shows up when it happens even when stdout is a pipe.
  fflush(stdout);
}

bool WriteValue(const std::string& assignment, bool text) {
  // The split is at the first '=', so the value may itself contain '='; "name=" writes an empty
  // value.
  const size_t eq = assignment.find('=');
  if (eq == std::string::npos) return false;
  const std::string name = assignment.substr(0, eq);
  const std::string value = assignment.substr(eq + 1);
  HKEY key;
  // Creates the gateway key under HKEY_CURRENT_USER if it is missing.
  if (RegCreateKeyExA(HKEY_CURRENT_USER, gateway::REGISTRY_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  LONG status;
  if (text) {
    status = RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>(value.size() + 1));
  } else {
    // Base 0 accepts decimal, 0x hex or leading-zero octal, for example "0x1F" gives 31; the
    // result is cut to 32 bits, and text that is not a number gives 0.
    const DWORD number = static_cast<DWORD>(strtoll(value.c_str(), nullptr, 0));
    status = RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
  }
  RegCloseKey(key);
  return status == ERROR_SUCCESS;
}

std::string FromHex(const std::string& hex) {
  std::string out;
  // Reads two digits at a time, so a trailing odd digit is dropped, for example "0a1" gives one
  // byte 0x0A.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(strtol(hex.substr(i, 2).c_str(), nullptr, 16));
  return out;
}

SOCKET BindLoopback(uint16_t port) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // If the port is taken, the socket is closed and main simply reads no acknowledgements.
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  u_long nonBlocking = 1;
  // Non-blocking, so recv in main returns at once when nothing is queued and the timed loop keeps
  // running.
  ioctlsocket(s, FIONBIO, &nonBlocking);
  return s;
}
}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  std::vector<std::string> cw;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    // A recognised option given as the last argument, with no value, falls through to "unknown
    // argument" and exit code 2.
    if (arg == "--seconds" && hasValue) {
      seconds = atoi(argv[++i]);
    } else if ((arg == "--set" || arg == "--text") && hasValue) {
      // Registry values are written while the arguments are parsed, so values before a bad
      // argument stay written.
      if (!WriteValue(argv[++i], arg == "--text")) {
        fprintf(stderr, "clientsim: cannot write %s\n", argv[i]);
        return 1;
      }
    } else if (arg == "--cw" && hasValue) {
      cw.push_back(FromHex(argv[++i]));
    } else {
      fprintf(stderr, "clientsim: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  // A count that atoi cannot read also gives 0 and ends here, after the registry writes.
  if (seconds <= 0) return 0;
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET acks = BindLoopback(UDP_PORT_CW_ACK);
  SOCKET sender = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  auto client = std::make_unique<ClientWindow>(gateway::CLIENT_WINDOW_TITLE, &PrintMessage);
  printf("clientsim: window \"Halvoren KVT Client\" up\n");
  fflush(stdout);
  const ULONGLONG start = GetTickCount64();
  bool cwSent = false;
  while (GetTickCount64() - start < static_cast<ULONGLONG>(seconds) * 1000) {
    // The CW messages all go out once, in the order given, as soon as one second has passed.
    if (!cwSent && GetTickCount64() - start >= 1000) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(UDP_PORT_CW);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      for (const std::string& m : cw) {
        sendto(sender, m.data(), static_cast<int>(m.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        printf("clientsim: CW sent, %zu bytes\n", m.size());
      }
      fflush(stdout);
      cwSent = true;
    }
    char data[1500];
    const int n = acks == INVALID_SOCKET ? -1 : recv(acks, data, sizeof data, 0);
    if (n > 0) {
      printf("clientsim: CW acknowledgement, %d bytes:", n);
      for (int k = 0; k < n; ++k) printf(" %02X", static_cast<unsigned char>(data[k]));
      printf("\n");
      fflush(stdout);
    } else {
      // With no acknowledgement queued, or no ack socket, the loop sleeps 10 ms between polls.
      Sleep(10);
    }
  }
  // Destroying the window joins its thread before the sockets are closed and Winsock is cleaned
  // up.
  client.reset();
  closesocket(sender);
  if (acks != INVALID_SOCKET) closesocket(acks);
  WSACleanup();
  return 0;
}
