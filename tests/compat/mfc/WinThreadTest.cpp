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
