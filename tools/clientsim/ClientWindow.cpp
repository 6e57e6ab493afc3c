/*
 * Runs a hidden window on its own thread and records the application messages it receives. The
 * constructor starts Run and blocks until Run has published window_ and threadId_ under lock_.
 * Procedure finds the object through the window's user data, which is set at WM_NCCREATE from the
 * create parameter. Record stores each message under lock_ and wakes changed_, and the waiting
 * methods block on that same condition variable. The destructor ends the message loop and joins
 * the thread.
 */
#include "ClientWindow.h"

#include <atomic>
#include <chrono>

namespace {
// Numbers each window's class so that class names stay unique within the process.
std::atomic<int> classCounter{0};
}

ClientWindow::ClientWindow(const std::string& title, Listener listener) : listener_(listener) {
  thread_ = std::thread(&ClientWindow::Run, this, title);
  std::unique_lock<std::mutex> guard(lock_);
  // Returning only after Run set ready_ makes Handle() valid from the moment construction ends.
  changed_.wait(guard, [this] { return ready_; });
}

ClientWindow::~ClientWindow() {
  // WM_CLOSE goes to DefWindowProcA, which destroys the window; WM_DESTROY then posts the quit
  // that ends GetMessageA in Run.
  if (window_) PostMessageA(window_, WM_CLOSE, 0, 0);
  else if (threadId_) PostThreadMessageA(threadId_, WM_QUIT, 0, 0);
  thread_.join();
}

void ClientWindow::Run(const std::string& title) {
  // A class name of its own, so two recorders in one process never share a class.
  const std::string className = "KvtClientSim" + std::to_string(GetCurrentProcessId()) + "_" +
                                std::to_string(classCounter++);
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &ClientWindow::Procedure;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = className.c_str();
  RegisterClassExA(&wc);
  // Style 0 leaves out WS_VISIBLE, so the window stays hidden; this is passed as the create
  // parameter that Procedure stores.
  HWND window = CreateWindowExA(0, className.c_str(), title.c_str(), 0, 0, 0, 10, 10, nullptr, nullptr,
                                wc.hInstance, this);
  {
    std::lock_guard<std::mutex> guard(lock_);
    window_ = window;
    threadId_ = GetCurrentThreadId();
    ready_ = true;
  }
  changed_.notify_all();
  MSG msg;
  // With no window the loop never runs; otherwise it stops when GetMessageA returns 0 on WM_QUIT,
  // or -1.
  while (window && GetMessageA(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  UnregisterClassA(className.c_str(), wc.hInstance);
}

LRESULT CALLBACK ClientWindow::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTA*>(lParam);
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  // Messages that arrive before WM_NCCREATE find user data 0, so self is null and they fall
  // through to DefWindowProcA.
  auto* self = reinterpret_cast<ClientWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  // Only the application range from WM_APP up to 0xBFFF is recorded, and such messages are
  // answered with 0.
  if (message >= WM_APP && message <= 0xBFFF && self) {
    self->Record({message, wParam, lParam});
    return 0;
  }
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

void ClientWindow::Record(const ClientMessage& m) {
  // The listener runs on the window thread without lock_ held, before the message is stored, so it
  // may call Messages.
  if (listener_) listener_(m);
  {
    std::lock_guard<std::mutex> guard(lock_);
    messages_.push_back(m);
  }
  changed_.notify_all();
}

std::vector<ClientMessage> ClientWindow::Messages() {
  std::lock_guard<std::mutex> guard(lock_);
  return messages_;
}

bool ClientWindow::WaitForCount(size_t count, int waitMs) {
  std::unique_lock<std::mutex> guard(lock_);
  // The predicate is checked before any waiting, so a count of 0 returns true at once; the result
  // is the predicate's value when the wait ends.
  return changed_.wait_for(guard, std::chrono::milliseconds(waitMs), [&] { return messages_.size() >= count; });
}

bool ClientWindow::WaitFor(UINT message, size_t from, int waitMs) {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, std::chrono::milliseconds(waitMs), [&] {
    // Only messages at index from or later count, so from must be taken from the same list that
    // Clear may have emptied.
    for (size_t i = from; i < messages_.size(); ++i)
      if (messages_[i].message == message) return true;
    return false;
  });
}

void ClientWindow::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  messages_.clear();
}
