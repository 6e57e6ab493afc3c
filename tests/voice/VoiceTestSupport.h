// What the voice tests share: the client's callbacks recorded, and test signals.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ClientCallbacks.h"
#include "ClientRecord.h"

namespace kvt::voice::test {

// Stores the recording callbacks (ClientRecord.h) for the test and forgets earlier records.
void RecordClientCallbacks();
using kvttest::CountLine;
using kvttest::HasLine;
using kvttest::Lines;
using kvttest::Statuses;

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

// Waits until `done` holds; only a hang reaches the bound. A failure names what was awaited and
// what was seen: `seen` at the bound, or without it the library's last lines.
::testing::AssertionResult WaitFor(const std::function<bool()>& done, const std::string& what,
                                   const std::function<std::string()>& seen = {});

// A returned output buffer's level is reported on the thread that made the output, when it
// handles the buffer's notice: for a test whose own thread made it.
void HandleSoundNotices();

using kvttest::ThreadIdsOfThisProcess;
using kvttest::ThreadsStartedSince;

}  // namespace kvt::voice::test
