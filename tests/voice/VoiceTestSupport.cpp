/*
 * Helpers shared by the voice tests. The client's callbacks are routed into the kvttest record,
 * and test audio is built as a ramp of 16-bit samples. RecordingSink keeps every captured block it
 * is handed, together with the thread that handed it over. WaitFor adds what was seen to a failed
 * wait. HandleSoundNotices serves the async notices queued for the calling thread. RecordingSink's
 * three readers take the same mutex as OnData, so a test may poll them while a worker is still
 * delivering.
 */
#include "VoiceTestSupport.h"
#include "AsyncNotifier.h"

#include "Wait.h"

#include <algorithm>
#include <mutex>

namespace kvt::voice::test {

void RecordClientCallbacks() {
  kvttest::ResetRecord();
  StoreClientCallbacks(1, kvttest::KeepStatus, kvttest::KeepLine);
}

std::vector<uint8_t> Ramp(size_t bytes, int16_t first) {
  std::vector<uint8_t> data(bytes);
  int16_t sample = first;
  // Samples are written little-endian, low byte first: for first = 1 and bytes = 4 the data is
  // {0x01,0x00,0x02,0x00}. A zero sample becomes 1, so first = -1 gives -1, 1, 2. An odd trailing
  // byte stays 0.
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
  // Only dwBytesRecorded bytes are copied, not the whole buffer length, so a short or empty block
  // is kept at its filled size.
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

::testing::AssertionResult WaitFor(const std::function<bool()>& done, const std::string& what,
                                   const std::function<std::string()>& seen) {
  ::testing::AssertionResult result = kvttest::WaitUntil(done, what);
  // Without a `seen` function, the failure shows the library's last 8 lines.
  if (!result) result << "; seen: " << (seen ? seen() : "the library's last lines:\n" + kvttest::LastLines(8));
  return result;
}

void HandleSoundNotices() {
  MSG msg;
  // A window handle of -1 makes PeekMessage take only messages posted to the thread itself, and
  // only WM_ASYNC_NOTIFY. The loop returns at once when none are queued.
  while (PeekMessageW(&msg, reinterpret_cast<HWND>(-1), WM_ASYNC_NOTIFY, WM_ASYNC_NOTIFY, PM_REMOVE)) {
    DispatchAsyncNotify(msg.lParam);
  }
}

}  // namespace kvt::voice::test
