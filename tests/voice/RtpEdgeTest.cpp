// The shipped KVTRTP.dll at its edges under Wine: jitter settings under which nothing could play
// are refused at the open, and a flood is read whole though each read notice takes one, so a
// command posted during it is handled before the flood is through. The box is box_relay.py in a
// namespace of its own.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <mmsystem.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "VoiceConstants.h"
#include "Wait.h"

using namespace kvt::voice;

namespace {

using StatusFn = void (*)(int32_t, int32_t);
using LogFn = void (*)(const wchar_t*);
using RtpOpenFn = int32_t (*)(int32_t, StatusFn, LogFn, const wchar_t*, int32_t, int32_t, int32_t,
                              int32_t, int32_t, const wchar_t*, const wchar_t*);

constexpr int32_t kAudioPort = 5004;
constexpr wchar_t kBoxIp[] = L"198.51.100.2";

std::mutex recordLock;
std::vector<int32_t> statuses;
std::vector<std::wstring> lines;
// The first line starting so holds the worker in the client's log callback: `held` is set, and
// the callback returns once `release` is.
std::wstring holdLine;
HANDLE held = nullptr;
HANDLE release = nullptr;

void KeepStatus(int32_t code, int32_t) {
  std::lock_guard<std::mutex> hold(recordLock);
  statuses.push_back(code);
}

void KeepLine(const wchar_t* text) {
  bool holds = false;
  {
    std::lock_guard<std::mutex> hold(recordLock);
    lines.emplace_back(text);
    if (!holdLine.empty() && lines.back().rfind(holdLine, 0) == 0) {
      holdLine.clear();
      holds = true;
    }
  }
  if (holds) {
    SetEvent(held);
    WaitForSingleObject(release, static_cast<DWORD>(kvttest::HANG_BOUND.count()));
  }
}

int CountStatus(int32_t code) {
  std::lock_guard<std::mutex> hold(recordLock);
  int n = 0;
  for (int32_t s : statuses) n += s == code;
  return n;
}

int CountLinesStarting(const std::wstring& start) {
  std::lock_guard<std::mutex> hold(recordLock);
  int n = 0;
  for (const auto& l : lines) n += l.rfind(start, 0) == 0;
  return n;
}

std::wstring FirstOutName() {
  WAVEOUTCAPSW caps{};
  return waveOutGetDevCapsW(0, &caps, sizeof caps) == MMSYSERR_NOERROR ? caps.szPname : L"";
}

SOCKET LoopbackSocket() {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
  return s;
}

u_short PortOf(SOCKET s) {
  sockaddr_in local{};
  int length = sizeof local;
  getsockname(s, reinterpret_cast<sockaddr*>(&local), &length);
  return local.sin_port;
}

// The next datagram on `s` within ms, with its sender's port.
bool Receive(SOCKET s, std::string& datagram, DWORD ms, u_short* fromPort = nullptr) {
  fd_set read;
  FD_ZERO(&read);
  FD_SET(s, &read);
  timeval wait{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  if (select(0, &read, nullptr, nullptr, &wait) != 1) return false;
  char buffer[2048];
  sockaddr_in from{};
  int fromLength = sizeof from;
  const int got = recvfrom(s, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (got < 0) return false;
  datagram.assign(buffer, static_cast<size_t>(got));
  if (fromPort) *fromPort = from.sin_port;
  return true;
}

// Waits for `text` on `s`, dropping anything else (what the library sends to the box).
bool Await(SOCKET s, const std::string& text, u_short* fromPort = nullptr) {
  std::string d;
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(kvttest::HANG_BOUND.count());
  while (GetTickCount64() < end)
    if (Receive(s, d, 100, fromPort) && d == text) return true;
  return false;
}

bool StartPython(const std::wstring& script, const std::wstring& args) {
  std::wstring command = L"python3 " + script + L" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(KVT_PYTHON_W, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

class RtpEdge : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* inside = std::getenv("KVT_TEST_NETNS");
    ASSERT_TRUE(inside && std::string(inside) == "1")
        << "this test needs the tests' private network namespace: run it with "
           "scripts/test-windows.sh <build-dir> -R <test name>";
    {
      std::lock_guard<std::mutex> hold(recordLock);
      statuses.clear();
      lines.clear();
      holdLine.clear();
    }
    held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(held && release);
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    test_ = LoopbackSocket();
    ASSERT_TRUE(StartPython(KVT_BOX_RELAY_W, std::to_wstring(kAudioPort) + L" " + std::to_wstring(ntohs(PortOf(test_)))));
    ASSERT_TRUE(Await(test_, "ready", &relayPort_)) << "the box did not start";
    dll_ = LoadLibraryW(KVT_RTP_DLL);
    ASSERT_NE(dll_, nullptr) << GetLastError();
    open_ = reinterpret_cast<RtpOpenFn>(reinterpret_cast<void*>(GetProcAddress(dll_, "RtpOpen")));
    close_ = reinterpret_cast<void (*)()>(reinterpret_cast<void*>(GetProcAddress(dll_, "RtpClose")));
    isOpen_ = reinterpret_cast<bool (*)()>(reinterpret_cast<void*>(GetProcAddress(dll_, "RtpIsOpen")));
    setPtt_ = reinterpret_cast<void (*)(bool)>(reinterpret_cast<void*>(GetProcAddress(dll_, "RtpSetPTT")));
    ASSERT_TRUE(open_ && close_ && isOpen_ && setPtt_);
  }

  void TearDown() override {
    if (release) SetEvent(release);  // a worker still held lets go, so the close can end it
    if (dll_) {
      close_();
      FreeLibrary(dll_);
    }
    if (relayPort_) {
      // A busy relay may drop a single "quit": sent again
      // until the relay answers.
      std::string d;
      bool bye = false;
      const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(kvttest::HANG_BOUND.count());
      while (!bye && GetTickCount64() < end) {
        SendToRelay("quit");
        while (!bye && Receive(test_, d, 200)) bye = d == "bye";
      }
      EXPECT_TRUE(bye) << "the box did not stop";
    }
    closesocket(test_);
    WSACleanup();
    if (held) CloseHandle(held);
    if (release) CloseHandle(release);
    held = release = nullptr;
  }

  int32_t Open(int32_t jitterDelay, int32_t jitterSize) {
    const std::wstring speaker = FirstOutName();
    return open_(1, KeepStatus, KeepLine, kBoxIp, kAudioPort, 20, 20, jitterDelay, jitterSize, L"", speaker.c_str());
  }

  void SendToRelay(const std::string& data) {
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    relay.sin_port = relayPort_;
    sendto(test_, data.data(), static_cast<int>(data.size()), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
  }

  SOCKET test_ = INVALID_SOCKET;
  u_short relayPort_ = 0;
  HMODULE dll_ = nullptr;
  RtpOpenFn open_ = nullptr;
  void (*close_)() = nullptr;
  bool (*isOpen_)() = nullptr;
  void (*setPtt_)(bool) = nullptr;
};

}  // namespace

TEST_F(RtpEdge, JitterSettingsUnderWhichNothingCanPlayAreRefused) {
  struct Case {
    int32_t delay, size;
    bool opens;
  } cases[] = {
      {10, 5, false}, {100, 100, false}, {100, 150, false}, {0, 0, false}, {3, -1, false},
      {4, 5, true},   {99, 100, true},   {0, 1, true},     {-2, 1, true},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> hold(recordLock);
      statuses.clear();
      lines.clear();
    }
    Open(c.delay, c.size);
    const std::wstring refusal = L"[RTP] Invalid jitter settings: jitterDelay " + std::to_wstring(c.delay) +
                                 L", jitterSize " + std::to_wstring(c.size) + L" can never play";
    EXPECT_EQ(isOpen_(), c.opens) << c.delay << "/" << c.size;
    EXPECT_EQ(CountStatus(RTP_STATUS_OPENED), c.opens ? 1 : 0) << c.delay << "/" << c.size;
    EXPECT_EQ(CountStatus(RTP_STATUS_OPEN_FAILED), c.opens ? 0 : 1) << c.delay << "/" << c.size;
    EXPECT_EQ(CountLinesStarting(refusal), c.opens ? 0 : 1) << c.delay << "/" << c.size;
    close_();
  }
}

// A flood must not hold the worker away from its commands: with the worker held in the first
// datagram's log line, the rest of the flood waits in its socket (the box's marker, sent back
// behind the flood, proves it is there), and a push-to-talk command posted then is handled before
// the flood is read through. A receive that drains every waiting datagram at one notice handles
// the command only after the whole flood. The flood is still read whole, each datagram at a later
// read notice with nothing more arriving to prompt it.
TEST_F(RtpEdge, ABurstIsReadWholeThoughEachNoticeTakesABoundedNumber) {
  ASSERT_EQ(Open(2, 100), 0);
  ASSERT_EQ(CountStatus(RTP_STATUS_OPENED), 1);
  const std::wstring flooded = L"[RTP] RtpSocket !RTP_VERSION_2";
  const std::wstring command = L"[RTP] RTPCNTRL_PTT_ACTIVATED";
  {
    std::lock_guard<std::mutex> hold(recordLock);
    holdLine = flooded;
  }
  const std::string datagram(12, '\x40');
  SendToRelay(datagram);
  ASSERT_EQ(WaitForSingleObject(held, static_cast<DWORD>(kvttest::HANG_BOUND.count())), WAIT_OBJECT_0)
      << "the first datagram of the flood was not read";
  constexpr int kFlood = 64;
  for (int k = 1; k < kFlood; ++k) SendToRelay(datagram);
  SendToRelay("relay mark");
  ASSERT_TRUE(Await(test_, "relay mark")) << "the box's marker behind the flood";
  setPtt_(true);
  SetEvent(release);
  ASSERT_TRUE(kvttest::WaitUntil(
      [&] { return CountLinesStarting(flooded) == kFlood && CountLinesStarting(command) == 1; },
      "every datagram of the flood and the command"));
  int before = 0;
  {
    std::lock_guard<std::mutex> hold(recordLock);
    for (const auto& l : lines) {
      if (l.rfind(command, 0) == 0) break;
      before += l.rfind(flooded, 0) == 0;
    }
  }
  printf("[ figures ] the command was handled after %d of the %d flood datagrams\n", before, kFlood);
  EXPECT_LT(before, kFlood) << "the command waited for the whole flood";
}
