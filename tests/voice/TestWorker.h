// A worker thread for the capture tests: it dispatches WM_ASYNC_NOTIFY like the voice worker
// and runs test code on itself on request.
#pragma once

#include <functional>

#include "WinThread.h"

namespace kvt::voice::test {

class TestWorker : public CWinThread {
  DECLARE_DYNCREATE(TestWorker)
 public:
  TestWorker() { m_bAutoDelete = FALSE; }
  ~TestWorker() override;

  static TestWorker* Start();
  // Runs `work` on the worker thread and returns when it is done.
  void RunOnThread(const std::function<void()>& work);
  // Ends the message loop and waits for the thread.
  void Stop();

 protected:
  void OnRun(WPARAM, LPARAM work);
  void OnAsyncNotify(WPARAM, LPARAM record);
  DECLARE_MESSAGE_MAP()
};

}  // namespace kvt::voice::test
