// Lifetimes of the shipped KVTRTP.dll under Wine when its worker has more to do than it can keep
// up with, when a client callback blocks, and when the client calls it from several threads at
// once: the test bed's sound device runs faster than real time, RTP arrives at the audio port
// faster than it plays, and the library is closed or unloaded in the middle of it. The box is
// box_relay.py in a namespace of its own.
//
// Built a second time as voice_lifetime_bench (KVT_LIFETIME_BENCH defined), it holds only the
// figures: the slowest close and unload over many rounds, never run by the tests.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <mmsystem.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LibraryImports.h"
#include "ProcessFootprint.h"
#include "RtpLibraryTest.h"
#include "TestWindow.h"
#include "VoiceConstants.h"
#include "Wait.h"

using namespace kvt::voice;
using namespace kvttest;

namespace {

constexpr wchar_t kForcedEnd[] = L"[RTP] RTPThread did not end within 5000 ms; ended by force";
constexpr wchar_t kRejected[] = L"[RTP] RtpSocket !RTP_VERSION_2";
constexpr wchar_t kOverflow[] = L"[RTP] WaveOut OVERFLOW";
constexpr wchar_t kCloseMark[] = L"-- close called --";
constexpr wchar_t kClosedMark[] = L"-- close returned --";
constexpr UINT WM_TEST_LEVEL = WM_APP + 1;
constexpr UINT WM_TEST_MARK = WM_APP + 2;

std::atomic<int> levelReports{0};

// The blocked-callback case: output levels go to the window with SendMessage.
std::atomic<HWND> levelWindow{nullptr};
std::atomic<bool> inSend{false};
std::atomic<int> levelsHandled{0};

void SendLevels(int32_t code, int32_t value) {
  if (code != RTP_STATUS_OUTPUT_LEVEL) return;
  ++levelReports;
  if (HWND window = levelWindow.load()) {
    inSend = true;
    SendMessageW(window, WM_TEST_LEVEL, 0, value);
    inSend = false;
  }
}

// Lines starting with `start` between the first `from` line and the first `to` line after it.
[[maybe_unused]] int CountBetween(const wchar_t* from, const wchar_t* to, const wchar_t* start) {
  const std::vector<std::wstring> lines = LinesSoFar();
  auto begin = std::find(lines.begin(), lines.end(), std::wstring(from));
  if (begin == lines.end()) return -1;
  int n = 0;
  for (auto it = begin + 1; it != lines.end(); ++it) {
    if (it->rfind(to, 0) == 0) return n;
    n += it->rfind(start, 0) == 0;
  }
  return -1;
}

LRESULT CALLBACK ClientProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_TEST_LEVEL) {
    ++levelsHandled;
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// The test bed's sound device at `speed` times real time: ALSA reads its configuration again
// at the next device open when the file has changed.
void SetSoundSpeed(int speed) {
  std::ifstream in(KVT_ASOUNDRC);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const size_t at = text.find("speed ");
  ASSERT_NE(at, std::string::npos) << "no speed in the test bed's sound configuration";
  const size_t end = text.find('\n', at);
  text.replace(at, end - at, "speed " + std::to_string(speed));
  std::ofstream(KVT_ASOUNDRC, std::ios::trunc) << text;
}

class VoiceLifetime : public RtpLibraryTest {
 protected:
  void SetUp() override {
#ifdef KVT_LIFETIME_BENCH
    relaySeconds_ = 7200;  // hundreds of rounds
#endif
    ASSERT_NO_FATAL_FAILURE(RtpLibraryTest::SetUp());
    levelReports = 0;
    levelWindow = nullptr;
    levelsHandled = 0;
    OnStatus(SendLevels);
    window_ = kvttest::MakeWindow(L"KvtVoiceLifetimeTest", ClientProc, L"KvtVoiceLifetimeTest");
    ASSERT_NE(window_, nullptr);
  }

  void TearDown() override {
    levelWindow = nullptr;
    relay_.FloodOff();
    RtpLibraryTest::TearDown();
    SetSoundSpeed(1);
    if (window_) DestroyWindow(window_);
  }

  void Unload() {
    EXPECT_TRUE(FreeLibrary(dll_));
    dll_ = nullptr;
    EXPECT_EQ(GetModuleHandleW(L"KVTRTP.dll"), nullptr);
  }

  // A session with microphone and speaker on the test bed's device, the box at this host. With
  // a jitter size of 3 only three output buffers circulate, so a flood overflows the output over
  // and over.
  void OpenSession(int32_t jitterSize = 100) {
    ASSERT_EQ(Open(2, jitterSize), 0);
    ASSERT_TRUE(isOpen_()) << LastLines(12);
  }

  // The worker is flooded: it has played flood frames and refused flood datagrams.
  void StartFlood() {
    relay_.FloodOn();
    const int levels = levelReports, refused = CountLinesStarting(kRejected);
    // The window's messages are handled meanwhile: a level report may be sent to it.
    ASSERT_TRUE(kvttest::WaitUntil(
        [&] {
          MSG msg;
          while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
          return levelReports > levels + 20 && CountLinesStarting(kRejected) > refused + 20;
        },
        "the worker to handle flood datagrams"));
  }

  // Handles everything sent or posted to this thread so far: a message posted to itself comes
  // back after all of them.
  void PumpToMark() {
    PostMessageW(window_, WM_TEST_MARK, 0, 0);
    MSG msg;
    for (;;) {
      ASSERT_NE(GetMessageW(&msg, nullptr, 0, 0), -1);
      if (msg.message == WM_TEST_MARK) return;
      DispatchMessageW(&msg);
    }
  }

  HWND window_ = nullptr;
};

}  // namespace

#ifndef KVT_LIFETIME_BENCH
// An unload in the middle of a flood ends the worker after what it is handling: never by force,
// also while the output overflows and is restarted again and again. Ten unloads in a process of
// their own for each case: an unload with a session open leaves its sound devices open, and
// after about twenty of them one process gets no further device.
struct UnloadCase {
  const char* name;
  int speed;           // of the test bed's sound device, times real time
  int32_t jitterSize;  // 3: the output overflows all the time
};

void PrintTo(const UnloadCase& c, std::ostream* out) { *out << c.name; }

class VoiceLifetimeUnloads : public VoiceLifetime, public ::testing::WithParamInterface<UnloadCase> {};

TEST_P(VoiceLifetimeUnloads, WhileTheWorkerIsFloodedEndTheWorkerEveryTime) {
  SetSoundSpeed(GetParam().speed);
  const bool overflowing = GetParam().jitterSize < 100;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Load();
    OpenSession(GetParam().jitterSize);
    StartFlood();
    if (overflowing) {
      ASSERT_TRUE(kvttest::WaitUntil([] { return CountLinesStarting(kOverflow) >= 2; }, "the output to overflow twice"));
    }
    Unload();
    relay_.FloodOff();
    ASSERT_EQ(CountLinesStarting(kForcedEnd), 0);
    ASSERT_EQ(CountLinesStarting(L"[RTP] RTPCNTRL_PTT_DEACTIVATED"), round + 1);
    ForgetLinesStarting(kOverflow);
  }
}

INSTANTIATE_TEST_SUITE_P(SoundSpeed, VoiceLifetimeUnloads,
                         ::testing::Values(UnloadCase{"At5xRealTime", 5, 100}, UnloadCase{"At1xRealTime", 1, 100},
                                           UnloadCase{"At1xRealTimeWithTheOutputOverflowing", 1, 3}),
                         [](const ::testing::TestParamInfo<UnloadCase>& info) { return info.param.name; });

// A close in the middle of a flood ends the session every time: the worker switches microphone
// and playback off and takes no datagram after its first closing step, although the flood goes
// on, and the library opens again. How many datagrams it took between the call and that step is
// a figure only: it depends on when the calling thread got to run.
TEST_F(VoiceLifetime, ClosesWhileTheWorkerIsFloodedEndTheSessionAndTakeNoMore) {
  SetSoundSpeed(5);
  Load();
  int most = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ClearRecord();
    OpenSession();
    StartFlood();
    KeepLine(kCloseMark);
    close_();
    ASSERT_FALSE(isOpen_());
    KeepLine(kClosedMark);
    relay_.FloodOff();
    const int before = CountBetween(kCloseMark, L"[RTP] RTPCNTRL_MIC_OFF", kRejected);
    ASSERT_GE(before, 0) << "the close did not switch the microphone off";
    most = std::max(most, before);
    EXPECT_EQ(CountBetween(L"[RTP] RTPCNTRL_MIC_OFF", kClosedMark, kRejected), 0)
        << "the worker took datagrams after its closing steps began";
    EXPECT_EQ(CountBetween(L"[RTP] RTPCNTRL_MIC_OFF", kClosedMark, L"[RTP] RTPCNTRL_AUDIO_OFF"), 1);
  }
  std::printf("[ figures ] refused datagrams handled after a close was called: at most %d in 20 rounds\n", most);
  EXPECT_EQ(CountLinesStarting(kForcedEnd), 0);
}

// A status callback that sends the output level to its own window, whose thread then unloads
// the library: the unload handles the sent message, the worker ends by itself, no thread that
// ran the client's callback outlives the unload, and the window's thread goes on pumping.
TEST_F(VoiceLifetime, UnloadMeetingACallbackBlockedOnTheUnloadingThreadEndsCleanly) {
  SetSoundSpeed(5);
  Load();
  OpenSession();
  levelWindow = window_;
  StartFlood();
  // The window has handled levels; from now on it pumps no more until the unload, so the
  // next level report waits in SendMessage for this very thread.
  PumpToMark();
  ASSERT_GT(levelsHandled.load(), 0);
  ASSERT_TRUE(kvttest::WaitUntil([] { return inSend.load(); }, "a level report blocked on this thread"));
  Unload();
  relay_.FloodOff();
  EXPECT_EQ(CountLinesStarting(kForcedEnd), 0);
  std::set<DWORD> threads = StatusThreads();
  threads.erase(GetCurrentThreadId());
  EXPECT_FALSE(threads.empty());
  for (DWORD id : threads) {
    HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, id);
    if (!thread) continue;  // already gone
    EXPECT_TRUE(kvttest::WaitUntil([&] { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; },
                                   "the thread that called the status callback to end"))
        << "thread " << id << " ran the client's callback and outlives the unload";
    CloseHandle(thread);
  }
  PumpToMark();
  levelWindow = nullptr;
  // The library loads and opens again.
  Load();
  OpenSession();
}

// A worker that has not made its session when its open gives up (the client's log callback holds
// it on its session line) is never lost: the close waits for it as long as the open did and then
// lets it go holding the library, the next open works, and an unload that comes before the
// callback returns leaves the library mapped until that worker has ended. The library then
// unloads on the worker's own last act, which ends the later session too.
TEST_F(VoiceLifetime, AWorkerHeldPastItsOpenIsNeverLostAndTheLibraryOutlivesIt) {
  Load();
  RecordHold().Arm(L"[RTP] RTPCNTRL_CREATE_SESS");
  ASSERT_EQ(Open(), 0);
  ASSERT_TRUE(RecordHold().WaitHeld());
  ASSERT_FALSE(isOpen_());
  EXPECT_EQ(CountLinesStarting(L"[RTP] RTPThread did not make the session within 10000 ms"), 1);
  close_();
  EXPECT_EQ(CountLinesStarting(L"[RTP] RTPThread did not end within 10000 ms; it ends on its own"), 1);
  OpenSession();
  HANDLE held = OpenThread(SYNCHRONIZE, FALSE, RecordHold().HeldThread());
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(FreeLibrary(dll_));
  dll_ = nullptr;
  EXPECT_NE(GetModuleHandleW(L"KVTRTP.dll"), nullptr) << "unmapped under a worker that still runs";
  RecordHold().Release();
  EXPECT_TRUE(kvttest::WaitUntil([] { return GetModuleHandleW(L"KVTRTP.dll") == nullptr; },
                                 "the library to unload once its last worker has ended"));
  EXPECT_EQ(WaitForSingleObject(held, static_cast<DWORD>(kvttest::HANG_BOUND.count())), WAIT_OBJECT_0);
  CloseHandle(held);
  // The held worker closed its session as a close does; the later one was ended by the unload.
  EXPECT_EQ(CountLinesStarting(L"[RTP] RTPCNTRL_AUDIO_OFF"), 1);
  EXPECT_EQ(CountLinesStarting(L"[RTP] RTPCNTRL_PTT_DEACTIVATED"), 2);
  EXPECT_EQ(CountLinesStarting(kForcedEnd), 0);
  // The process goes on, and the library loads and opens again.
  Load();
  OpenSession();
}

// The worker that a failed open leaves behind (no such microphone) is ended by the next close.
TEST_F(VoiceLifetime, ACloseEndsTheWorkerOfAFailedOpen) {
  Load();
  OpenSession();  // the sound system's threads, made once
  close_();
  // By identity, not by count: a thread of the closed session may still be ending meanwhile.
  const std::set<DWORD> before = kvttest::ThreadIdsOfThisProcess();
  ASSERT_EQ(Open(2, 100, kBoxIp, L"no such microphone"), 0);
  ASSERT_FALSE(isOpen_());
  std::vector<HANDLE> left;
  for (DWORD id : kvttest::ThreadIdsOfThisProcess())
    if (before.count(id) == 0)
      if (HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, id)) left.push_back(thread);
  ASSERT_FALSE(left.empty()) << "no worker was left";
  close_();
  for (HANDLE thread : left) {
    EXPECT_EQ(WaitForSingleObject(thread, static_cast<DWORD>(kvttest::HANG_BOUND.count())), WAIT_OBJECT_0)
        << "a thread of the failed open still runs";
    CloseHandle(thread);
  }
  EXPECT_EQ(CountLinesStarting(L"[RTP] RTPThread did not end"), 0);
}

// Right after an open, several client threads at once: two close, one opens, one switches
// push-to-talk and reads the levels. They take turns: every session is closed once, no worker is
// left, and the socket layer is ended once for each start, round after round.
TEST_F(VoiceLifetime, ExportsCalledFromManyThreadsAtOnceTakeTurns) {
  Load();
  ASSERT_TRUE(SocketLayerCount::Watch(dll_));
  OpenSession();  // the sound system's threads, made once
  close_();
  // No trace scope here: its first use on a thread starts a thread of the test framework.
  const std::set<DWORD> threadsBefore = kvttest::ThreadIdsOfThisProcess();
  constexpr int kRounds = 15;
  for (int round = 0; round < kRounds; ++round) {
    OpenSession();
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const auto atOnce = [go](auto call) {
      return std::thread([go, call] {
        WaitForSingleObject(go, INFINITE);
        call();
      });
    };
    std::vector<std::thread> callers;
    callers.push_back(atOnce([this] { close_(); }));
    callers.push_back(atOnce([this] { close_(); }));
    callers.push_back(atOnce([this] { Open(); }));
    callers.push_back(atOnce([this] {
      for (int k = 0; k < 200; ++k) {
        setPtt_(k % 2 == 0);
        micVolume_();
        speakerVolume_();
      }
    }));
    SetEvent(go);
    for (std::thread& caller : callers) caller.join();
    CloseHandle(go);
    close_();
    ASSERT_FALSE(isOpen_()) << "round " << round;
  }
  EXPECT_EQ(SocketLayerCount::starts.load(), SocketLayerCount::ends.load());
  const int opened = CountStatus(RTP_STATUS_OPENED);
  EXPECT_GE(opened, 2 * kRounds + 1);
  // Each worker closed its session once.
  EXPECT_EQ(CountLinesStarting(L"[RTP] RTPCNTRL_AUDIO_OFF"), opened);
  EXPECT_TRUE(kvttest::WaitUntil([&] { return kvttest::ThreadsStartedSince(threadsBefore) == 0; },
                                 "every worker to end"))
      << kvttest::ThreadsStartedSince(threadsBefore) << " threads started during the rounds still run";
  EXPECT_EQ(CountLinesStarting(L"[RTP] RTPThread did not"), 0);
}

#else
// Figures, not a check: the slowest close and unload over many rounds, with the flood on. The
// closes and the unloads are counted apart (KVT_LIFETIME_CLOSES, KVT_LIFETIME_UNLOADS): about
// twenty unloads with a session open exhaust one process's sound devices, so the runner spreads
// the unloads over several processes.
int RoundsFrom(const char* name) {
  const char* text = std::getenv(name);
  return text ? std::atoi(text) : 200;
}

TEST_F(VoiceLifetime, Figures) {
  // A process that dies still leaves the lines printed before.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const int closes = RoundsFrom("KVT_LIFETIME_CLOSES");
  const int wanted = RoundsFrom("KVT_LIFETIME_UNLOADS");
  // One speed per run when given: the devices an unload leaves open stay with the process.
  const char* speedText = std::getenv("KVT_LIFETIME_SPEED");
  const int speed = speedText ? std::atoi(speedText) : 1;
  SetSoundSpeed(speed);
  int forced = 0;
  // The lines of one round only, so that the waits do not slow down as they pile up.
  const auto newRound = [&] {
    forced += CountLinesStarting(kForcedEnd);
    ClearRecord();
  };
  ULONGLONG slowestClose = 0, slowestUnload = 0;
  Load();
  for (int round = 0; round < closes; ++round) {
    newRound();
    OpenSession();
    StartFlood();
    const ULONGLONG start = GetTickCount64();
    close_();
    slowestClose = std::max(slowestClose, GetTickCount64() - start);
    relay_.FloodOff();
  }
  if (closes > 0)
    std::printf("[ figures ] sound device at %dx real time, RTP flood on: slowest of %d closes %llu ms\n", speed,
                closes, slowestClose);
  int unloads = 0;
  for (; unloads < wanted; ++unloads) {
    newRound();
    if (!dll_) Load();
    Open();
    if (!isOpen_()) break;
    StartFlood();
    const ULONGLONG start = GetTickCount64();
    Unload();
    slowestUnload = std::max(slowestUnload, GetTickCount64() - start);
    relay_.FloodOff();
    if (const int ends = CountLinesStarting(kForcedEnd))
      std::printf("[ figures ] unload %d reached the forced end (%d)\n", unloads + 1, ends);
  }
  newRound();
  if (wanted > 0)
    std::printf("[ figures ] sound device at %dx real time, RTP flood on: slowest of %d unloads %llu ms%s; "
                "forced ends %d\n",
                speed, unloads, slowestUnload,
                unloads < wanted ? " (then an open failed: the sound system gave no device)" : "", forced);
  else
    std::printf("[ figures ] forced ends %d\n", forced);
}
#endif
