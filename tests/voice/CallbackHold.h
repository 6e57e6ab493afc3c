// A client callback of the voice library held on purpose: the first line that starts with the
// text armed keeps the library's thread that logs it in the log callback until the test lets it
// go, so that a close, an open or an unload lands while that thread is there.
#pragma once

#include <windows.h>

#include <cwchar>
#include <mutex>
#include <string>

#include "Wait.h"

namespace kvttest {

class CallbackHold {
 public:
  CallbackHold()
      : held_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        release_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~CallbackHold() {
    Release();
    CloseHandle(held_);
    CloseHandle(release_);
  }
  CallbackHold(const CallbackHold&) = delete;
  CallbackHold& operator=(const CallbackHold&) = delete;

  // Holds nothing and has held nothing.
  void Reset() { Arm(L""); }
  // The next line that starts with `start` is held.
  void Arm(const std::wstring& start) {
    std::lock_guard<std::mutex> hold(lock_);
    start_ = start;
    thread_ = 0;
    ResetEvent(held_);
    ResetEvent(release_);
  }

  // For the log callback, with each line once it is recorded.
  void Check(const wchar_t* line) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (start_.empty() || std::wcsncmp(line, start_.c_str(), start_.size()) != 0) return;
      start_.clear();
      thread_ = GetCurrentThreadId();
    }
    SetEvent(held_);
    WaitForSingleObject(release_, static_cast<DWORD>(HANG_BOUND.count()));
  }

  // Waits, at most the hang bound, until a thread is held.
  bool WaitHeld() const { return WaitForSingleObject(held_, static_cast<DWORD>(HANG_BOUND.count())) == WAIT_OBJECT_0; }
  void Release() { SetEvent(release_); }
  DWORD HeldThread() {
    std::lock_guard<std::mutex> hold(lock_);
    return thread_;
  }

 private:
  const HANDLE held_;
  const HANDLE release_;
  std::mutex lock_;
  std::wstring start_;
  DWORD thread_ = 0;
};

}  // namespace kvttest
