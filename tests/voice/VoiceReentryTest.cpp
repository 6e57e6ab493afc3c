// A client whose own code calls the shipped KVTRTP.dll again from a message or a callback that the
// library lets through while it waits: a window procedure run by a message sent to the thread that
// is inside RtpClose, RtpOpen or the unload, a status callback that hands the status to another
// thread's window, a worker's callback. Each such call is carried out once at a safe moment or
// refused with a line; nothing crashes or hangs, every session is closed once, the socket layer
// is ended once for each start and no worker is left. The box is box_relay.py in a namespace of
// its own.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <functional>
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

constexpr UINT WM_TEST_CALL = WM_APP + 10;
const std::wstring kPrefix = L"[RTP] ";

// What a window of the client does when WM_TEST_CALL reaches it.
std::function<void()> windowCall;

LRESULT CALLBACK ClientProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_TEST_CALL) {
    if (windowCall) windowCall();
    return 1;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

std::wstring Line(const wchar_t* text) { return kPrefix + text; }

// The open's outcomes reported so far, in order, without the worker's reports.
std::vector<int32_t> OpenStatuses() {
  std::vector<int32_t> codes;
  for (const StatusReport& report : StatusesSoFar())
    if (report.first == RTP_STATUS_OPENED || report.first == RTP_STATUS_OPEN_FAILED) codes.push_back(report.first);
  return codes;
}

// The position of the first line that starts with `start`, or -1.
int Position(const std::vector<std::wstring>& lines, const std::wstring& start) {
  const auto at = std::find_if(lines.begin(), lines.end(), [&](const std::wstring& l) { return l.rfind(start, 0) == 0; });
  return at == lines.end() ? -1 : static_cast<int>(at - lines.begin());
}

// A thread of the client with a window of its own that handles what is sent to it until it is
// told to stop.
class WindowThread {
 public:
  WindowThread() : ready_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    thread_ = std::thread([this] {
      window_ = MakeWindow(L"KvtVoiceReentryOther", ClientProc, L"KvtVoiceReentryOther");
      id_ = GetCurrentThreadId();
      SetEvent(ready_);
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
      DestroyWindow(window_);
    });
    WaitForSingleObject(ready_, INFINITE);
  }
  ~WindowThread() {
    PostThreadMessageW(id_, WM_QUIT, 0, 0);
    thread_.join();
    CloseHandle(ready_);
  }
  HWND window() const { return window_; }

 private:
  const HANDLE ready_;
  HWND window_ = nullptr;
  DWORD id_ = 0;
  std::thread thread_;
};

class VoiceReentry : public RtpLibraryTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RtpLibraryTest::SetUp());
    windowCall = nullptr;
    window_ = MakeWindow(L"KvtVoiceReentryTest", ClientProc, L"KvtVoiceReentryTest");
    ASSERT_NE(window_, nullptr);
    ASSERT_NO_FATAL_FAILURE(Load());
    // The sound system's threads, made once and kept by the process.
    ASSERT_EQ(Open(), 0);
    ASSERT_TRUE(isOpen_()) << LastLines(12);
    close_();
    ClearRecord();
    ASSERT_TRUE(SocketLayerCount::Watch(dll_));
    ASSERT_TRUE(LibraryWaits::Watch(dll_));
    threadsBefore_ = ThreadIdsOfThisProcess();
  }

  void TearDown() override {
    OnLine(nullptr);
    OnStatus(nullptr);
    if (other_.joinable()) other_.join();
    RtpLibraryTest::TearDown();
    windowCall = nullptr;
    if (window_) DestroyWindow(window_);
  }

  // Once, when the worker logs `line`: `call` on the worker's thread.
  void OnWorkerLine(const wchar_t* line, std::function<void()> call) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    OnLine([line = Line(line), call, done](const std::wstring& logged) {
      if (logged == line && !done->exchange(true)) call();
    });
  }

  // From the worker: the test's main thread, which is inside the library, is sent WM_TEST_CALL,
  // after which its window runs `call`; false when the send did not come back.
  bool SendToMainWindow() { return SendMessageW(window_, WM_TEST_CALL, 0, 0) == 1; }

  // Another client thread calls `call` and is seen waiting in the library before this returns:
  // for a turn that the test's main thread holds.
  void OtherThreadWaitsIn(std::function<void()> call) {
    LibraryWaits::Forget();
    HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> id{0};
    other_ = std::thread([&id, started, call] {
      id = GetCurrentThreadId();
      SetEvent(started);
      call();
    });
    WaitForSingleObject(started, INFINITE);
    CloseHandle(started);
    const DWORD other = id;
    EXPECT_TRUE(WaitUntil([other] { return LibraryWaits::Entered(other); }, "the other thread to wait in the library"));
  }

  // Every session closed once, each socket-layer start ended, no worker left: for a test whose
  // calls have all returned and whose last session is closed.
  void ExpectEverythingGivenBack() {
    EXPECT_FALSE(isOpen_());
    EXPECT_EQ(CountLinesStarting(L"[RTP] RTPCNTRL_AUDIO_OFF"), CountStatus(RTP_STATUS_OPENED)) << LastLines(20);
    EXPECT_EQ(SocketLayerCount::starts.load(), SocketLayerCount::ends.load());
    EXPECT_TRUE(WaitUntil([&] { return ThreadsStartedSince(threadsBefore_) == 0; }, "every worker to end"))
        << ThreadsStartedSince(threadsBefore_) << " threads started by the test still run";
    EXPECT_EQ(CountLinesStarting(L"[RTP] RTPThread did not"), 0);
  }

  HWND window_ = nullptr;
  std::thread other_;
  std::set<DWORD> threadsBefore_;
};

// The close waits for the worker, which sends to the closing thread's window, whose procedure
// closes again: that close is the one under way, said with a line once the close is done. A second
// client thread that opens meanwhile waits for its turn and opens after it.
TEST_F(VoiceReentry, AWindowThatClosesWhileTheCloseWaitsForTheWorkerJoinsTheCloseUnderWay) {
  ASSERT_EQ(Open(), 0);
  ASSERT_TRUE(isOpen_());
  std::atomic<bool> sent{false};
  windowCall = [this] { close_(); };
  OnWorkerLine(L"RTPCNTRL_MIC_OFF", [&] {
    OtherThreadWaitsIn([this] { Open(); });
    sent = SendToMainWindow();
  });
  close_();
  EXPECT_TRUE(sent);
  EXPECT_EQ(CountLine(Line(kCloseInsideClose)), 1);
  other_.join();
  EXPECT_TRUE(isOpen_()) << "the other thread's open did not wait for its turn" << LastLines(12);
  EXPECT_EQ(CountStatus(RTP_STATUS_OPENED), 2);
  EXPECT_EQ(CountStatus(RTP_STATUS_OPEN_FAILED), 0);
  close_();
  ExpectEverythingGivenBack();
}

// The open waits for its worker to make the session; the worker sends to the opening thread's
// window, whose procedure closes or opens. A close asked for there ends the session once the
// open has finished, after the client has heard of the open, and before RtpOpen returns; an open
// asked for there is refused while a second client thread that closes waits for its turn, and
// closes after it.
struct InsideOpenCase {
  const char* name;
  bool opens;  // the window opens; otherwise it closes
};

void PrintTo(const InsideOpenCase& c, std::ostream* out) { *out << c.name; }

class VoiceReentryInsideOpen : public VoiceReentry, public ::testing::WithParamInterface<InsideOpenCase> {};

TEST_P(VoiceReentryInsideOpen, IsCarriedOutOnceTheOpenHasFinishedOrRefused) {
  std::atomic<bool> sent{false};
  windowCall = [this] {
    if (GetParam().opens)
      Open();
    else
      close_();
  };
  OnWorkerLine(L"RTPCNTRL_CREATE_SESS", [&] {
    if (GetParam().opens) OtherThreadWaitsIn([this] { close_(); });
    sent = SendToMainWindow();
  });
  ASSERT_EQ(Open(), 0);
  EXPECT_TRUE(sent);
  if (!GetParam().opens) EXPECT_FALSE(isOpen_()) << "the close asked for inside the open was not carried out";
  if (other_.joinable()) other_.join();
  EXPECT_FALSE(isOpen_());
  const std::vector<std::wstring> lines = LinesSoFar();
  if (GetParam().opens) {
    // Refused, before the outer open reports that it opened.
    EXPECT_EQ(CountLine(Line(kOpenInsideCall)), 1);
    EXPECT_EQ(OpenStatuses(), (std::vector<int32_t>{RTP_STATUS_OPEN_FAILED, RTP_STATUS_OPENED}));
  } else {
    EXPECT_EQ(CountLine(Line(kCloseInsideOpen)), 1);
    EXPECT_EQ(CountStatus(RTP_STATUS_OPENED), 1);
    EXPECT_EQ(CountStatus(RTP_STATUS_OPEN_FAILED), 0);
  }
  // The outer open's own lines keep their order, and the line of the call made inside it follows.
  const int ip = Position(lines, L"[RTP] IP="), started = Position(lines, Line(L"Voip started"));
  const int session = Position(lines, L"[RTP] New Session");
  const int inside = Position(lines, Line(GetParam().opens ? kOpenInsideCall : kCloseInsideOpen));
  EXPECT_TRUE(ip >= 0 && ip < started && started < session && session < inside) << LastLines(30);
  ExpectEverythingGivenBack();
}

INSTANTIATE_TEST_SUITE_P(WindowCall, VoiceReentryInsideOpen,
                         ::testing::Values(InsideOpenCase{"Closes", false}, InsideOpenCase{"Opens", true}),
                         [](const ::testing::TestParamInfo<InsideOpenCase>& info) { return info.param.name; });

// RtpOpen's status callback hands the status to a window of another client thread with
// SendMessage, and that window closes: the open reports with its turn given back, so the close
// takes the turn and the send returns. For a failed open and for one that opened.
struct StatusCase {
  const char* name;
  const wchar_t* ip;
  int32_t status;
};

void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class VoiceReentryStatus : public VoiceReentry, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(VoiceReentryStatus, SentToAWindowThreadThatClosesReturns) {
  std::atomic<int> sends{0};
  std::atomic<int> returned{0};
  {
    WindowThread other;
    windowCall = [this] { close_(); };
    OnStatus([&](int32_t code, int32_t) {
      if (code != GetParam().status) return;
      ++sends;
      DWORD_PTR result = 0;
      // Bounded only so that the old hang ends the test.
      if (SendMessageTimeoutW(other.window(), WM_TEST_CALL, 0, 0, SMTO_NORMAL, HANG_MS, &result) && result == 1)
        ++returned;
    });
    ASSERT_EQ(Open(2, 100, GetParam().ip), 0);
    OnStatus(nullptr);
  }
  EXPECT_EQ(sends.load(), 1);
  EXPECT_EQ(returned.load(), 1) << "the window thread waited for a turn the opening thread held";
  EXPECT_FALSE(isOpen_());
  // The session was closed before its worker was switched on.
  EXPECT_EQ(CountLine(L"[RTP] RTPCNTRL_MIC_ON"), 0);
  ExpectEverythingGivenBack();
}

INSTANTIATE_TEST_SUITE_P(OpenOutcome, VoiceReentryStatus,
                         ::testing::Values(StatusCase{"Failed", L"255.255.255.255", RTP_STATUS_OPEN_FAILED},
                                           StatusCase{"Opened", kBoxIp, RTP_STATUS_OPENED}),
                         [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

// A worker's callback that closes or opens, while the opening thread holds the turn and waits
// for that worker: refused with a line, and the open goes on.
TEST_F(VoiceReentry, AWorkerCallbackThatClosesOrOpensIsRefused) {
  OnWorkerLine(L"RTPCNTRL_CREATE_SESS", [this] {
    close_();
    Open();
  });
  ASSERT_EQ(Open(), 0);
  EXPECT_TRUE(isOpen_());
  EXPECT_EQ(CountLine(Line(kCloseOnLibraryThread)), 1);
  EXPECT_EQ(CountLine(Line(kOpenOnLibraryThread)), 1);
  EXPECT_EQ(OpenStatuses(), (std::vector<int32_t>{RTP_STATUS_OPEN_FAILED, RTP_STATUS_OPENED}));
  close_();
  ExpectEverythingGivenBack();
}

// The unload waits for the worker, which sends to the unloading thread's window, whose procedure
// closes or opens: nothing is done but a line, the worker ends by itself and the library is gone.
struct UnloadCase {
  const char* name;
  bool opens;
  const wchar_t* line;
};

void PrintTo(const UnloadCase& c, std::ostream* out) { *out << c.name; }

class VoiceReentryUnload : public VoiceReentry, public ::testing::WithParamInterface<UnloadCase> {};

TEST_P(VoiceReentryUnload, DoesNothingButSaySo) {
  ASSERT_EQ(Open(), 0);
  ASSERT_TRUE(isOpen_());
  std::atomic<bool> sent{false};
  const RtpOpenFn open = open_;
  void (*close)() = close_;
  windowCall = [&] {
    if (GetParam().opens)
      open(1, KeepStatus, KeepLine, kBoxIp, kAudioPort, 20, 20, 2, 100, L"", FirstOutName().c_str());
    else
      close();
  };
  // The worker's last command at an unload.
  OnWorkerLine(L"RTPCNTRL_PTT_DEACTIVATED", [&] { sent = SendToMainWindow(); });
  EXPECT_TRUE(FreeLibrary(dll_));
  dll_ = nullptr;
  EXPECT_TRUE(sent);
  EXPECT_EQ(GetModuleHandleW(L"KVTRTP.dll"), nullptr);
  EXPECT_EQ(CountLine(Line(GetParam().line)), 1);
  EXPECT_EQ(CountStatus(RTP_STATUS_OPENED), 1);
  EXPECT_EQ(CountStatus(RTP_STATUS_OPEN_FAILED), 0);
  EXPECT_EQ(CountLinesStarting(L"[RTP] RTPThread did not"), 0);
  EXPECT_EQ(CountLinesStarting(L"[RTP] Voip started"), 1);
  // The process goes on, and the library loads and opens again.
  OnLine(nullptr);
  ASSERT_NO_FATAL_FAILURE(Load());
  ASSERT_EQ(Open(), 0);
  EXPECT_TRUE(isOpen_());
}

INSTANTIATE_TEST_SUITE_P(WindowCall, VoiceReentryUnload,
                         ::testing::Values(UnloadCase{"Closes", false, kCloseInUnload},
                                           UnloadCase{"Opens", true, kOpenInUnload}),
                         [](const ::testing::TestParamInfo<UnloadCase>& info) { return info.param.name; });

}  // namespace
