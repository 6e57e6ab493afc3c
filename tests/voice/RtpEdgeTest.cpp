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

#include "BoxRelay.h"
#include "CallbackHold.h"
#include "RtpDll.h"
#include "VoiceConstants.h"
#include "Wait.h"

using namespace kvt::voice;

namespace {

using kvttest::FirstOutName;
using kvttest::LogFn;
using kvttest::RtpOpenFn;
using kvttest::StatusFn;

using kvttest::kAudioPort;
using kvttest::kBoxIp;

std::mutex recordLock;
std::vector<int32_t> statuses;
std::vector<std::wstring> lines;
kvttest::CallbackHold callbackHold;

void KeepStatus(int32_t code, int32_t) {
  std::lock_guard<std::mutex> hold(recordLock);
  statuses.push_back(code);
}

void KeepLine(const wchar_t* text) {
  {
    std::lock_guard<std::mutex> hold(recordLock);
    lines.emplace_back(text);
  }
  callbackHold.Check(text);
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
    }
    callbackHold.Reset();
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    const std::string problem = relay_.Start(kAudioPort);
    ASSERT_EQ(problem, "");
    dll_ = LoadLibraryW(KVT_RTP_DLL);
    ASSERT_NE(dll_, nullptr) << GetLastError();
    open_ = reinterpret_cast<RtpOpenFn>(reinterpret_cast<void*>(GetProcAddress(dll_, "RtpOpen")));
    close_ = reinterpret_cast<void (*)()>(reinterpret_cast<void*>(GetProcAddress(dll_, "RtpClose")));
    isOpen_ = reinterpret_cast<bool (*)()>(reinterpret_cast<void*>(GetProcAddress(dll_, "RtpIsOpen")));
    setPtt_ = reinterpret_cast<void (*)(bool)>(reinterpret_cast<void*>(GetProcAddress(dll_, "RtpSetPTT")));
    ASSERT_TRUE(open_ && close_ && isOpen_ && setPtt_);
  }

  void TearDown() override {
    callbackHold.Release();  // a worker still held lets go, so the close can end it
    if (dll_) {
      close_();
      FreeLibrary(dll_);
    }
    EXPECT_TRUE(relay_.Stop()) << "the box did not stop";
    WSACleanup();
  }

  int32_t Open(int32_t jitterDelay, int32_t jitterSize) {
    const std::wstring speaker = FirstOutName();
    return open_(1, KeepStatus, KeepLine, kBoxIp, kAudioPort, 20, 20, jitterDelay, jitterSize, L"", speaker.c_str());
  }

  kvttest::BoxRelay relay_;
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
  callbackHold.Arm(flooded);
  const std::string datagram(12, '\x40');
  relay_.Send(datagram);
  ASSERT_TRUE(callbackHold.WaitHeld()) << "the first datagram of the flood was not read";
  constexpr int kFlood = 64;
  for (int k = 1; k < kFlood; ++k) relay_.Send(datagram);
  relay_.Send("relay mark");
  ASSERT_TRUE(relay_.Await("relay mark")) << "the box's marker behind the flood";
  setPtt_(true);
  callbackHold.Release();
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
