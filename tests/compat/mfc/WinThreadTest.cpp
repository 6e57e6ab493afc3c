#include "WinThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "Wait.h"

namespace {

constexpr UINT WM_TEST_VALUE = WM_USER + 1;
constexpr UINT WM_TEST_OTHER = WM_USER + 2;
constexpr UINT WM_TEST_WINDOW = WM_USER + 3;

// Records what ran where; read by the test after the thread has ended.
struct Journal {
  std::vector<WPARAM> values;
  std::vector<DWORD> handlerThreads;
  DWORD initThread = 0;
  DWORD exitThread = 0;
  bool windowMessageSeen = false;
};
Journal journal;
BOOL initResult = TRUE;

LRESULT CALLBACK TestWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_TEST_WINDOW) {
    journal.windowMessageSeen = true;
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

class RecordingThread : public CWinThread {
  DECLARE_DYNCREATE(RecordingThread)
 public:
  // Like the voice worker: the starter waits for the thread and destroys the object.
  RecordingThread() { m_bAutoDelete = FALSE; }
  BOOL InitInstance() override {
    journal.initThread = GetCurrentThreadId();
    WNDCLASSW wc{};
    wc.lpfnWndProc = TestWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KvtMfcThreadTestWindow";
    RegisterClassW(&wc);
    window = CreateWindowW(wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           wc.hInstance, nullptr);
    return initResult;
  }
  int ExitInstance() override {
    journal.exitThread = GetCurrentThreadId();
    if (window) DestroyWindow(window);
    return CWinThread::ExitInstance() + 1000;
  }
  // Set on the thread, read by the test while it waits for it.
  std::atomic<HWND> window{nullptr};

 protected:
  void OnValue(WPARAM wParam, LPARAM) {
    journal.values.push_back(wParam);
    journal.handlerThreads.push_back(GetCurrentThreadId());
  }
  DECLARE_MESSAGE_MAP()
};

IMPLEMENT_DYNCREATE(RecordingThread)

BEGIN_MESSAGE_MAP(RecordingThread, CWinThread)
  ON_THREAD_MESSAGE(WM_TEST_VALUE, &RecordingThread::OnValue)
END_MESSAGE_MAP()

// A further class whose own map comes first and whose base's map still applies.
class DerivedThread : public RecordingThread {
  DECLARE_DYNCREATE(DerivedThread)
 protected:
  void OnOther(WPARAM wParam, LPARAM) { journal.values.push_back(wParam * 100); }
  DECLARE_MESSAGE_MAP()
};

IMPLEMENT_DYNCREATE(DerivedThread)

BEGIN_MESSAGE_MAP(DerivedThread, RecordingThread)
  ON_THREAD_MESSAGE(WM_TEST_OTHER, &DerivedThread::OnOther)
END_MESSAGE_MAP()

DWORD Finish(CWinThread* thread, WPARAM quitCode = 0) {
  EXPECT_TRUE(thread->PostThreadMessage(WM_QUIT, quitCode, 0));
  EXPECT_EQ(WaitForSingleObject(thread->m_hThread, kvttest::HANG_BOUND.count()), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(thread->m_hThread, &code);
  return code;
}

}  // namespace

TEST(WinThread, PostsAtOnceAfterStartAndHandlesThemInOrderOnTheThread) {
  journal = {};
  CWinThread* thread = AfxBeginThread(RUNTIME_CLASS(RecordingThread),
                                      THREAD_PRIORITY_TIME_CRITICAL);
  ASSERT_NE(thread, nullptr);
  // No pause: the start handshake guarantees the queue exists.
  for (WPARAM v = 1; v <= 50; ++v) ASSERT_TRUE(thread->PostThreadMessage(WM_TEST_VALUE, v, 0));
  EXPECT_EQ(GetThreadPriority(thread->m_hThread), THREAD_PRIORITY_TIME_CRITICAL);
  EXPECT_EQ(GetThreadId(thread->m_hThread), thread->m_nThreadID);
  EXPECT_EQ(Finish(thread, 7), 1007u);

  ASSERT_EQ(journal.values.size(), 50u);
  for (WPARAM v = 1; v <= 50; ++v) EXPECT_EQ(journal.values[v - 1], v);
  for (DWORD id : journal.handlerThreads) EXPECT_EQ(id, thread->m_nThreadID);
  EXPECT_EQ(journal.initThread, thread->m_nThreadID);
  EXPECT_EQ(journal.exitThread, thread->m_nThreadID);
  EXPECT_STREQ(thread->GetRuntimeClass()->m_lpszClassName, "RecordingThread");
  delete thread;
}

TEST(WinThread, DerivedMapsChainToTheirBase) {
  journal = {};
  CWinThread* thread = AfxBeginThread(RUNTIME_CLASS(DerivedThread));
  ASSERT_NE(thread, nullptr);
  thread->PostThreadMessage(WM_TEST_OTHER, 3, 0);
  thread->PostThreadMessage(WM_TEST_VALUE, 4, 0);
  thread->PostThreadMessage(WM_USER + 50, 5, 0);  // no handler: ignored
  Finish(thread);
  EXPECT_EQ(journal.values, (std::vector<WPARAM>{300, 4}));
  EXPECT_STREQ(thread->GetRuntimeClass()->m_lpszClassName, "DerivedThread");
  delete thread;
}

TEST(WinThread, WindowMessagesOfTheThreadAreDispatched) {
  journal = {};
  auto* thread = static_cast<RecordingThread*>(AfxBeginThread(RUNTIME_CLASS(RecordingThread)));
  ASSERT_NE(thread, nullptr);
  // InitInstance runs after the handshake: wait until the window exists.
  ASSERT_TRUE(kvttest::WaitUntil([&] { return thread->window.load() != nullptr; },
                                  "the thread's window"));
  ASSERT_TRUE(PostMessageW(thread->window, WM_TEST_WINDOW, 0, 0));
  Finish(thread);
  EXPECT_TRUE(journal.windowMessageSeen);
  delete thread;
}

TEST(WinThread, FailedInitInstanceEndsTheThreadThroughExitInstance) {
  journal = {};
  initResult = FALSE;
  CWinThread* thread = AfxBeginThread(RUNTIME_CLASS(RecordingThread));
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread->m_hThread, kvttest::HANG_BOUND.count()), WAIT_OBJECT_0);
  initResult = TRUE;
  DWORD code = 0;
  GetExitCodeThread(thread->m_hThread, &code);
  EXPECT_EQ(code, 1000u);
  EXPECT_EQ(journal.exitThread, thread->m_nThreadID);
  delete thread;
}

TEST(WinThread, NoRuntimeClassStartsNothing) {
  EXPECT_EQ(AfxBeginThread(nullptr), nullptr);
  EXPECT_EQ(AfxBeginThread(&CWinThread::classCWinThread), nullptr);  // not creatable
}

namespace {

constexpr UINT WM_TEST_HOLD = WM_USER + 4;

// A thread that can be held in a handler, so that a stop lands while it handles a message.
struct Holding {
  HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE workDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // the thread's last act
  HANDLE destroyed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> valuesHandled{0};
  ~Holding() {
    for (HANDLE h : {entered, release, workDone, destroyed}) CloseHandle(h);
  }
};
Holding* holding = nullptr;

class HoldingThread : public CWinThread {
  DECLARE_DYNCREATE(HoldingThread)
 public:
  HoldingThread() { m_bAutoDelete = FALSE; }
  ~HoldingThread() override { SetEvent(holding->destroyed); }
  int ExitInstance() override {
    m_hSignalWhenDone = holding->workDone;
    return CWinThread::ExitInstance();
  }

 protected:
  void OnHold(WPARAM, LPARAM) {
    SetEvent(holding->entered);
    WaitForSingleObject(holding->release, INFINITE);
  }
  void OnValue(WPARAM, LPARAM) { ++holding->valuesHandled; }
  DECLARE_MESSAGE_MAP()
};

IMPLEMENT_DYNCREATE(HoldingThread)

BEGIN_MESSAGE_MAP(HoldingThread, CWinThread)
  ON_THREAD_MESSAGE(WM_TEST_HOLD, &HoldingThread::OnHold)
  ON_THREAD_MESSAGE(WM_TEST_VALUE, &HoldingThread::OnValue)
END_MESSAGE_MAP()

class WinThreadStop : public ::testing::Test {
 protected:
  void SetUp() override {
    holding = &holding_;
    thread_ = AfxBeginThread(RUNTIME_CLASS(HoldingThread));
    ASSERT_NE(thread_, nullptr);
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), thread_->m_hThread, GetCurrentProcess(), &handle_, 0,
                                FALSE, DUPLICATE_SAME_ACCESS));
  }
  void TearDown() override {
    SetEvent(holding_.release);
    if (handle_) {
      EXPECT_EQ(WaitForSingleObject(handle_, kvttest::HANG_BOUND.count()), WAIT_OBJECT_0);
      CloseHandle(handle_);
    }
    delete owned_;
  }
  // Holds the thread in a handler until the test releases it.
  void Hold() {
    ASSERT_TRUE(thread_->PostThreadMessage(WM_TEST_HOLD, 0, 0));
    ASSERT_EQ(WaitForSingleObject(holding_.entered, kvttest::HANG_BOUND.count()), WAIT_OBJECT_0);
  }
  bool Ended() const { return WaitForSingleObject(handle_, kvttest::HANG_BOUND.count()) == WAIT_OBJECT_0; }

  Holding holding_;
  CWinThread* thread_ = nullptr;
  CWinThread* owned_ = nullptr;  // the test's to delete
  HANDLE handle_ = nullptr;      // the thread's, apart from the object's own
};

}  // namespace

// A stop asked for while the thread handles a message ends the loop after it: the messages
// queued behind it, posted before the stop, are never handled.
TEST_F(WinThreadStop, AStopDuringAHandlerLeavesWhatIsQueuedBehindIt) {
  Hold();
  ASSERT_TRUE(thread_->PostThreadMessage(WM_TEST_VALUE, 1, 0));
  ASSERT_TRUE(thread_->PostThreadMessage(WM_TEST_VALUE, 2, 0));
  thread_->RequestQuit();
  SetEvent(holding_.release);
  ASSERT_TRUE(Ended());
  EXPECT_EQ(holding_.valuesHandled.load(), 0);
  owned_ = thread_;
}

// A thread let go while it still runs deletes its own object when it ends.
TEST_F(WinThreadStop, ALetGoThreadDeletesItsObjectWhenItEnds) {
  Hold();
  thread_->RequestQuit();
  ASSERT_TRUE(thread_->LetGo());
  EXPECT_EQ(WaitForSingleObject(holding_.destroyed, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  SetEvent(holding_.release);
  ASSERT_TRUE(Ended());
  EXPECT_EQ(WaitForSingleObject(holding_.destroyed, 0), WAIT_OBJECT_0);
}

// The thread finished its work just as its stopper gave up waiting: letting it go is refused,
// and the object stays the stopper's to delete once the thread has ended.
TEST_F(WinThreadStop, AThreadThatFinishedItsWorkIsNotLetGo) {
  thread_->RequestQuit();
  ASSERT_EQ(WaitForSingleObject(holding_.workDone, kvttest::HANG_BOUND.count()), WAIT_OBJECT_0);
  EXPECT_FALSE(thread_->LetGo());
  ASSERT_TRUE(Ended());
  EXPECT_EQ(WaitForSingleObject(holding_.destroyed, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  owned_ = thread_;
}
