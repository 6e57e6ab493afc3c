/*
 * Runs porthost.exe with its output redirected to a temporary file that is read back on demand,
 * and drives a BoxSimulator that answers datagrams while those runs go on. PortHostRun owns the
 * process handle and the file, and ends and deletes both when destroyed. AnsweringBox::Serve is
 * the one loop that receives and answers. The ServeUntil methods call it between their checks of a
 * run's state, its output or the relay markers.
 */
#include "PortHostRun.h"

#include <algorithm>
#include <cstdio>

#include "GatewayTestSupport.h"
#include "Wait.h"

namespace {

std::string Windows(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  // Under Wine the Unix root is drive Z:, so /tmp/a becomes Z:\tmp\a.
  return "Z:" + path;
}

}  // namespace

std::string Printed(const std::string& bytes) {
  std::string text;
  char item[4];
  for (unsigned char b : bytes) {
    // item holds the optional space, two hex digits and the terminator, which is why it has four
    // chars.
    snprintf(item, sizeof item, "%s%02X", text.empty() ? "" : " ", b);
    text += item;
  }
  return text;
}

PortHostRun::PortHostRun(const std::string& com, const std::string& bytes, const std::vector<std::string>& options) {
  char dir[MAX_PATH], file[MAX_PATH];
  GetTempPathA(MAX_PATH, dir);
  // With 0 as the unique number, GetTempFileNameA creates an empty file of its own, which
  // CreateFileA then truncates.
  GetTempFileNameA(dir, "phs", 0, file);
  file_ = file;
  // Inheritable, and CreateProcessA is called with inheritance on, so the child writes its stdout
  // and stderr into the file.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileA(file, GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return;
  const std::string exe = Windows(KVT_PORTHOST_EXE);
  std::string command = "\"" + exe + "\" " + com + " " + Hex(bytes);
  for (const std::string& option : options) command += " " + option;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = si.hStdError = out;
  si.hStdInput = INVALID_HANDLE_VALUE;
  PROCESS_INFORMATION pi{};
  if (CreateProcessA(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
  }
  // The parent's copy is closed whether or not the start worked; on failure process_ stays nullptr
  // and Started is false.
  CloseHandle(out);
}

PortHostRun::~PortHostRun() {
  if (process_ != nullptr) {
    // A run still going is killed with code 1, then given up to 5 s to end before its handle is
    // closed.
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) TerminateProcess(process_, 1);
    WaitForSingleObject(process_, 5000);
    CloseHandle(process_);
  }
  if (!file_.empty()) DeleteFileA(file_.c_str());
}

long PortHostRun::ExitCode() {
  if (process_ == nullptr || WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  // Through int32_t, so a code with the top bit set, such as 0xC0000005, becomes negative rather
  // than a large positive number.
  return static_cast<long>(static_cast<int32_t>(code));
}

std::string PortHostRun::Output() {
  std::string output;
  // FILE_SHARE_WRITE is needed because the child may still hold the file for writing, so output
  // can be read mid-run.
  HANDLE in = CreateFileA(file_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                          nullptr);
  if (in == INVALID_HANDLE_VALUE) return output;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0)
    for (DWORD i = 0; i < got; ++i)
      if (buffer[i] != '\r') output += buffer[i];  // the console's line ends
  CloseHandle(in);
  return output;
}

namespace {
const std::string RELAY_MARKER = "kvt relay marker ";
}

void AnsweringBox::Serve(int waitMs) {
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(waitMs);
  // A do-while, so even waitMs 0 gives one 10 ms Next.
  do {
    if (std::optional<std::string> datagram = box_.Next(10)) {
      // A marker is one kind byte and then the marker text, hence the compare from index 1. It is
      // recorded without the kind, and is neither kept in received_ nor answered.
      if (datagram->size() > RELAY_MARKER.size() && datagram->compare(1, RELAY_MARKER.size(), RELAY_MARKER) == 0) {
        markersSeen_.push_back(datagram->substr(1));
        continue;
      }
      received_.push_back(*datagram);
      const std::string answer = answer_(*datagram);
      // An empty answer means no reply.
      if (!answer.empty()) box_.Send(answer);
    }
  } while (GetTickCount64() < end);
}

bool AnsweringBox::ServeUntilEnded(const std::vector<PortHostRun*>& runs, int limitMs) {
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(limitMs);
  for (;;) {
    bool running = false;
    for (PortHostRun* run : runs) running = running || run->Running();
    if (!running) return true;
    if (GetTickCount64() >= end) return false;
    Serve(20);
  }
}

bool AnsweringBox::ServeUntilPrinted(PortHostRun& run, const std::string& text, int limitMs) {
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(limitMs);
  while (run.Output().find(text) == std::string::npos) {
    // Checks the output once more before giving up, so text printed just as time ran out or the
    // run ended still counts.
    if (GetTickCount64() >= end || !run.Running()) return run.Output().find(text) != std::string::npos;
    Serve(50);
  }
  return true;
}

::testing::AssertionResult AnsweringBox::ServeUntilRelayed(const std::vector<uint16_t>& gatewayPorts) {
  UdpListener sender(0);
  std::vector<std::string> sent;
  for (uint16_t port : gatewayPorts) {
    sent.push_back(RELAY_MARKER + std::to_string(++markers_));
    // A zero kind byte goes in front of each marker. markers_ counts on across calls, so every
    // marker text is new.
    sender.SendTo(port, std::string(1, '\0') + sent.back());
  }
  return kvttest::WaitUntil(
      [&] {
        // Serving while waiting keeps answering the runs' datagrams and collects the markers.
        Serve(10);
        for (const std::string& marker : sent)
          if (std::find(markersSeen_.begin(), markersSeen_.end(), marker) == markersSeen_.end()) return false;
        return true;
      },
      "the relay markers at the box");
}
