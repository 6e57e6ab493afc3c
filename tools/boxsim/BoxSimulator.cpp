/*
 * Starts a Python box simulator as a child process and talks to it over one loopback UDP socket,
 * which receives the script's "READY" hello and then a report for each datagram the box gets. The
 * hello's sender address is kept in control_, and Send and the destructor write to that address.
 * Each report starts with a 6-byte header of a 4-byte IPv4 address and a 2-byte port in network
 * order, followed by the payload. Each order Send writes has a 7-byte header: one From byte, then
 * the 4-byte address and the 2-byte port.
 */
#include "BoxSimulator.h"

#include <windows.h>

#include <cstring>

namespace {
// Binds with port 0, so the system picks a free loopback port, and getsockname reads it back for
// the script's --report argument.
SOCKET ReportSocket(uint16_t& port) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  // A 1 MiB receive buffer lets reports queue up between calls to Next.
  int buffer = 1 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&buffer), sizeof buffer);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
  int length = sizeof local;
  getsockname(s, reinterpret_cast<sockaddr*>(&local), &length);
  port = ntohs(local.sin_port);
  return s;
}

std::optional<std::string> Receive(SOCKET s, int waitMs, sockaddr_in& from) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  // Splits the milliseconds for select, for example 1500 into {1 s, 500000 us}; a timeout or an
  // error gives nullopt.
  timeval timeout{waitMs / 1000, (waitMs % 1000) * 1000};
  if (select(0, &readable, nullptr, nullptr, &timeout) != 1) return std::nullopt;
  // 65536 bytes holds the largest possible UDP datagram, so a report is never cut short.
  char data[65536];
  int fromLength = sizeof from;
  const int n = recvfrom(s, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (n < 0) return std::nullopt;
  return std::string(data, n);
}
}  // namespace

BoxSimulator::BoxSimulator(const char* address, uint16_t port, int seconds) : port_(port) {
  uint16_t reportPort = 0;
  report_ = ReportSocket(reportPort);
  std::string command = std::string("/usr/bin/python3 ") + KVT_BOXSIM_SCRIPT + " " + address + " " +
                        std::to_string(port) + " --seconds " + std::to_string(seconds) + " --report 127.0.0.1:" +
                        std::to_string(reportPort);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessA needs a writable command line, hence data(). If the start fails, ready_ stays
  // false and control_ stays zeroed.
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // The hello's sender becomes control_, the address every later order goes to; the wait is at
  // most 10 s.
  auto hello = Receive(report_, 10000, control_);
  ready_ = hello && *hello == "READY";
}

BoxSimulator::~BoxSimulator() {
  // The one-byte 0xFF datagram goes out only after a READY hello, because only then does control_
  // hold an address.
  if (ready_) {
    const char quit = static_cast<char>(0xFF);
    sendto(report_, &quit, 1, 0, reinterpret_cast<sockaddr*>(&control_), sizeof control_);
  }
  closesocket(report_);
}

std::optional<std::string> BoxSimulator::Next(int waitMs) {
  for (;;) {
    sockaddr_in from{};
    auto got = Receive(report_, waitMs, from);
    if (!got) return std::nullopt;
    // A report shorter than its 6-byte header is skipped, and the wait starts again with the full
    // waitMs.
    if (got->size() < 6) continue;
    lastSender_ = sockaddr_in{};
    lastSender_.sin_family = AF_INET;
    // Address and port are copied as raw bytes, so they stay in the network order that sockaddr_in
    // expects.
    std::memcpy(&lastSender_.sin_addr.s_addr, got->data(), 4);
    std::memcpy(&lastSender_.sin_port, got->data() + 4, 2);
    return got->substr(6);
  }
}

std::vector<std::string> BoxSimulator::Drain(int quietMs) {
  std::vector<std::string> all;
  while (auto d = Next(quietMs)) all.push_back(*d);
  return all;
}

bool BoxSimulator::Send(const std::string& data, From from, const char* address, uint16_t port) {
  std::string order(7, '\0');
  order[0] = static_cast<char>(from);
  const uint32_t to = inet_addr(address);
  // A port of 0 means port_, the port the box was started on.
  const uint16_t toPort = htons(port ? port : port_);
  std::memcpy(&order[1], &to, 4);
  std::memcpy(&order[5], &toPort, 2);
  order += data;
  // True only when the whole order, header and data, went out in one datagram.
  return sendto(report_, order.data(), static_cast<int>(order.size()), 0, reinterpret_cast<sockaddr*>(&control_),
                sizeof control_) == static_cast<int>(order.size());
}
