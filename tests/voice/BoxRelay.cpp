/*
 * Runs a Python relay process from a test and talks to it over loopback UDP. Start binds a socket,
 * launches the script with the audio port, this socket's port and a duration, and waits for
 * "ready", whose source port becomes the relay's address. Send, Receive and Await use that
 * address, and Stop repeats "quit" until "bye". Every wait is bounded by HANG_BOUND.
 */
#include "BoxRelay.h"

#include <windows.h>

#include "Wait.h"

namespace kvttest {
namespace {

bool StartPython(const std::wstring& script, const std::wstring& args) {
  std::wstring command = L"python3 " + script + L" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The interpreter path is the application name, so "python3" is only the child's argv[0]. Both
  // handles are closed at once, and the script runs on its own without being waited on.
  if (!CreateProcessW(KVT_PYTHON_W, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

}  // namespace

std::string BoxRelay::Start(int audioPort, int seconds) {
  test_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (test_ == INVALID_SOCKET || bind(test_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return "no socket for the box";
  int length = sizeof local;
  // Bind was given port 0, so the system picked one; this reads it back for the script's
  // arguments.
  getsockname(test_, reinterpret_cast<sockaddr*>(&local), &length);
  if (!StartPython(KVT_BOX_RELAY_W, std::to_wstring(audioPort) + L" " + std::to_wstring(ntohs(local.sin_port)) + L" " + std::to_wstring(seconds)))
    return "the box's program did not start";
  std::string d;
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(HANG_BOUND.count());
  while (GetTickCount64() < end) {
    fd_set read;
    FD_ZERO(&read);
    FD_SET(test_, &read);
    timeval wait{0, 100000};
    if (select(0, &read, nullptr, nullptr, &wait) != 1) continue;
    char buffer[64];
    sockaddr_in from{};
    int fromLength = sizeof from;
    const int got = recvfrom(test_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    // Only an exact five-byte "ready" counts, and other datagrams are skipped. The port stays in
    // network byte order, as Send uses it unchanged.
    if (got == 5 && std::string(buffer, 5) == "ready") {
      relayPort_ = from.sin_port;
      return "";
    }
  }
  return "the box did not start";
}

bool BoxRelay::Stop() {
  if (test_ == INVALID_SOCKET) return true;
  // With no relay port the relay never announced itself, so both loops are skipped.
  bool bye = !relayPort_;
  std::string d;
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(HANG_BOUND.count());
  // What the box relayed and nobody read may fill this socket, and a full socket would drop the
  // relay's one "bye": read it all first.
  while (!bye && GetTickCount64() < end && Receive(d, 200)) {
  }
  while (!bye && GetTickCount64() < end) {
    // Quit is sent again whenever 200 ms pass without a datagram, until bye arrives or the
    // deadline passes.
    Send("quit");
    while (!bye && Receive(d, 200)) bye = d == "bye";
  }
  closesocket(test_);
  test_ = INVALID_SOCKET;
  relayPort_ = 0;
  return bye;
}

void BoxRelay::Send(const std::string& datagram) const {
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  relay.sin_port = relayPort_;
  sendto(test_, datagram.data(), static_cast<int>(datagram.size()), 0, reinterpret_cast<sockaddr*>(&relay),
         sizeof relay);
}

bool BoxRelay::Receive(std::string& datagram, unsigned ms) const {
  fd_set read;
  FD_ZERO(&read);
  FD_SET(test_, &read);
  // Milliseconds are split into seconds and microseconds, so 1500 becomes {1, 500000}.
  timeval wait{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  if (select(0, &read, nullptr, nullptr, &wait) != 1) return false;
  char buffer[2048];
  const int got = recv(test_, buffer, sizeof buffer, 0);
  if (got < 0) return false;
  datagram.assign(buffer, static_cast<size_t>(got));
  return true;
}

bool BoxRelay::Await(const std::string& text) const {
  std::string d;
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(HANG_BOUND.count());
  while (GetTickCount64() < end)
    if (Receive(d, 100) && d == text) return true;
  return false;
}

}  // namespace kvttest
