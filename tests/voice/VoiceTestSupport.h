// What the voice tests share: the client's callbacks recorded, and test signals.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ClientCallbacks.h"

namespace kvt::voice::test {

// Stores recording callbacks for the test and forgets earlier records.
void RecordClientCallbacks();
std::vector<std::wstring>& Lines();
std::vector<std::pair<int32_t, int32_t>>& Statuses();
bool HasLine(const std::wstring& line);
// How many lines equal `line`, counted under the recording's lock.
int CountLine(const std::wstring& line);

// `bytes` bytes of 16-bit samples counting up from `first`, none of them zero.
std::vector<uint8_t> Ramp(size_t bytes, int16_t first);

}  // namespace kvt::voice::test

#include <windows.h>
#include <mmsystem.h>

#include <functional>
#include <mutex>

#include "ProcessFootprint.h"
#include "WaveIn.h"

namespace kvt::voice::test {

// Keeps every block handed on, with the thread it came on.
class RecordingSink : public IWaveInCallback {
 public:
  void OnData(WAVEHDR* header) override;
  size_t Count();
  std::vector<std::vector<uint8_t>> Blocks();
  std::vector<DWORD> Threads();

 private:
  std::mutex lock_;
  std::vector<std::vector<uint8_t>> blocks_;
  std::vector<DWORD> threads_;
};

// Waits until `done` holds; only a hang reaches the bound.
::testing::AssertionResult WaitFor(const std::function<bool()>& done);

// A returned output buffer's level is reported on the thread that made the output, when it
// handles the buffer's notice: for a test whose own thread made it.
void HandleSoundNotices();

using kvttest::ThreadsOfThisProcess;

}  // namespace kvt::voice::test
