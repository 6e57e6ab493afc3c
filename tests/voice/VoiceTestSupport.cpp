#include "VoiceTestSupport.h"
#include "AsyncNotifier.h"

#include "Wait.h"

#include <algorithm>
#include <mutex>

namespace kvt::voice::test {
namespace {

std::mutex recordLock;
std::vector<std::wstring> lines;
std::vector<std::pair<int32_t, int32_t>> statuses;

void KeepLine(const wchar_t* text) {
  std::lock_guard<std::mutex> hold(recordLock);
  lines.emplace_back(text);
}

void KeepStatus(int32_t code, int32_t value) {
  std::lock_guard<std::mutex> hold(recordLock);
  statuses.emplace_back(code, value);
}

}  // namespace

void RecordClientCallbacks() {
  lines.clear();
  statuses.clear();
  StoreClientCallbacks(1, KeepStatus, KeepLine);
}

std::vector<std::wstring>& Lines() { return lines; }
std::vector<std::pair<int32_t, int32_t>>& Statuses() { return statuses; }

bool HasLine(const std::wstring& line) {
  std::lock_guard<std::mutex> hold(recordLock);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

int CountLine(const std::wstring& line) {
  std::lock_guard<std::mutex> hold(recordLock);
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

std::vector<uint8_t> Ramp(size_t bytes, int16_t first) {
  std::vector<uint8_t> data(bytes);
  int16_t sample = first;
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    if (sample == 0) sample = 1;
    data[i] = static_cast<uint8_t>(sample & 0xFF);
    data[i + 1] = static_cast<uint8_t>((sample >> 8) & 0xFF);
    sample = static_cast<int16_t>(sample + 1);
  }
  return data;
}

}  // namespace kvt::voice::test

namespace kvt::voice::test {

void RecordingSink::OnData(WAVEHDR* header) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto* data = reinterpret_cast<const uint8_t*>(header->lpData);
  blocks_.emplace_back(data, data + header->dwBytesRecorded);
  threads_.push_back(GetCurrentThreadId());
}

size_t RecordingSink::Count() {
  std::lock_guard<std::mutex> hold(lock_);
  return blocks_.size();
}

std::vector<std::vector<uint8_t>> RecordingSink::Blocks() {
  std::lock_guard<std::mutex> hold(lock_);
  return blocks_;
}

std::vector<DWORD> RecordingSink::Threads() {
  std::lock_guard<std::mutex> hold(lock_);
  return threads_;
}

::testing::AssertionResult WaitFor(const std::function<bool()>& done) {
  return kvttest::WaitUntil(done, "the test's condition");
}

void HandleSoundNotices() {
  MSG msg;
  while (PeekMessageW(&msg, reinterpret_cast<HWND>(-1), WM_ASYNC_NOTIFY, WM_ASYNC_NOTIFY, PM_REMOVE)) {
    DispatchAsyncNotify(msg.lParam);
  }
}

}  // namespace kvt::voice::test
