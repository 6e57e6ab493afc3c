// A wave device of the tests' own behind the seam table: it keeps the buffers the objects queue,
// plays or fills them when a test says so, and records the calls in order.
#pragma once

#include <windows.h>
#include <mmsystem.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "WaveApi.h"

namespace kvt::voice::test {

struct FakeDevice {
  std::wstring name;
  bool capsFail = false;
};

struct FakeWave {
  std::vector<FakeDevice> outDevices;
  std::vector<FakeDevice> inDevices;

  // Failures to inject: the result of the next matching call, or of the call with that index.
  MMRESULT openResult = MMSYSERR_NOERROR;
  int failPrepareAt = -1;  // counts prepare calls from 0
  int failWriteAt = -1;    // counts write or add-buffer calls from 0
  MMRESULT failResult = MMSYSERR_NOMEM;
  MMRESULT startResult = MMSYSERR_NOERROR;

  int prepareCalls = 0;
  int writeCalls = 0;
  int opens = 0;
  UINT openedId = 0;
  DWORD openFlags = 0;
  WAVEFORMATEX openedFormat{};
  bool open = false;
  bool paused = false;
  bool started = false;
  DWORD_PTR callback = 0;  // the event the device sets
  DWORD_PTR instance = 0;
  std::deque<WAVEHDR*> queue;      // written (playback) or added (capture), in order
  std::vector<std::string> calls;  // "open", "pause", "write", "restart", "reset", "close", ...
  std::vector<std::string> faults; // protocol breaches seen by the device

  // Playback: the device finishes the oldest buffer and returns it.
  bool PlayOne();
  // Capture: the device fills the oldest buffer with `bytes` bytes of `pattern` and returns it.
  bool FillOne(const std::vector<uint8_t>& data);
  // Capture: the device holds a partly filled buffer that a stop returns.
  std::vector<uint8_t> partial;
  // Capture buffers are filled on the test's thread while the worker queues them again.
  std::mutex lock;
};

// The one fake of the test program, reset by every fixture.
FakeWave& Fake();
void ResetFake();
const WaveApi& FakeWaveApi();

}  // namespace kvt::voice::test
