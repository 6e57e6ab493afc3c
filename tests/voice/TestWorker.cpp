/*
 * Runs an MFC thread whose message map sends WM_TEST_RUN to OnRun and WM_ASYNC_NOTIFY to
 * DispatchAsyncNotify. RunOnThread posts a pointer to a Work item on its stack, then blocks until
 * OnRun sets the item's event.
 */
#include "TestWorker.h"

#include "AsyncNotifier.h"
#include "VoiceConstants.h"

namespace kvt::voice::test {
namespace {

constexpr UINT WM_TEST_RUN = WM_USER + 7;

struct Work {
  const std::function<void()>* work;
  HANDLE done;
};

}  // namespace

IMPLEMENT_DYNCREATE(TestWorker)

BEGIN_MESSAGE_MAP(TestWorker, CWinThread)
  ON_THREAD_MESSAGE(WM_TEST_RUN, &TestWorker::OnRun)
  ON_THREAD_MESSAGE(WM_ASYNC_NOTIFY, &TestWorker::OnAsyncNotify)
END_MESSAGE_MAP()

TestWorker::~TestWorker() { Stop(); }

TestWorker* TestWorker::Start() {
  return static_cast<TestWorker*>(AfxBeginThread(RUNTIME_CLASS(TestWorker)));
}

void TestWorker::RunOnThread(const std::function<void()>& work) {
  Work item{&work, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  // If the post fails, nothing will set the event, so there is no wait; otherwise waiting keeps
  // the item alive while OnRun reads it.
  if (PostThreadMessage(WM_TEST_RUN, 0, reinterpret_cast<LPARAM>(&item))) {
    WaitForSingleObject(item.done, INFINITE);
  }
  CloseHandle(item.done);
}

void TestWorker::Stop() {
  // A thread that has already ended returns at once, so the destructor calling Stop again waits on
  // nothing.
  if (WaitForSingleObject(m_hThread, 0) == WAIT_OBJECT_0) return;
  PostThreadMessage(WM_QUIT, 0, 0);
  WaitForSingleObject(m_hThread, INFINITE);
}

void TestWorker::OnRun(WPARAM, LPARAM param) {
  auto* item = reinterpret_cast<Work*>(param);
  (*item->work)();
  SetEvent(item->done);
}

void TestWorker::OnAsyncNotify(WPARAM, LPARAM record) { DispatchAsyncNotify(record); }

}  // namespace kvt::voice::test
