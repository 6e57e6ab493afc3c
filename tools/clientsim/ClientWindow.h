// A stand-in for the client program's main window: a hidden window with the client's title,
// run by a thread of its own, that records every application message it receives, in order.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ClientMessage {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  bool operator==(const ClientMessage&) const = default;
};

class ClientWindow {
 public:
  using Listener = void (*)(const ClientMessage&);
  // `listener`, if given, is called on the window's thread for each recorded message.
  explicit ClientWindow(const std::string& title = "Halvoren KVT Client", Listener listener = nullptr);
  ~ClientWindow();
  ClientWindow(const ClientWindow&) = delete;
  ClientWindow& operator=(const ClientWindow&) = delete;

  HWND Handle() const { return window_; }
  std::vector<ClientMessage> Messages();
  // Waits until at least `count` messages were recorded; false after waitMs.
  bool WaitForCount(size_t count, int waitMs);
  // Waits until one message with this number arrived after `from` recorded messages.
  bool WaitFor(UINT message, size_t from, int waitMs);
  void Clear();

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void Run(const std::string& title);
  void Record(const ClientMessage& m);

  Listener listener_;
  std::thread thread_;
  HWND window_ = nullptr;
  DWORD threadId_ = 0;
  std::mutex lock_;
  std::condition_variable changed_;
  bool ready_ = false;
  std::vector<ClientMessage> messages_;
};
