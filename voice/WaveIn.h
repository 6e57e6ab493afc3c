// Microphone capture in fixed blocks. The device tells of a filled buffer through an event; the
// library's own thread waiting on it only queues the buffer and posts a notice; the blocks are
// handed on, in the order the device filled them, on the thread that made this object.
#pragma once

#include <windows.h>
#include <mmsystem.h>

#include <deque>
#include <mutex>
#include <vector>

#include "AsyncNotifier.h"
#include "AudioFormat.h"
#include "SoundEventThread.h"
#include "VoiceConstants.h"
#include "WaveApi.h"

namespace kvt::voice {

class IWaveInCallback {
 public:
  virtual void OnData(WAVEHDR* header) = 0;

 protected:
  ~IWaveInCallback() = default;
};

class WaveIn : public AsyncNotifier::NotifyTarget {
 public:
  explicit WaveIn(const AudioFormat& format, const WaveApi& api = SystemWaveApi());
  WaveIn(const WaveIn&) = delete;
  WaveIn& operator=(const WaveIn&) = delete;
  // Stops and closes the device first, so no callback can reach a released object.
  ~WaveIn();

  bool Open(UINT deviceIndex, IWaveInCallback* callback);
  void StartCapture();
  void StopCapture();
  // Hands every queued filled block to the callback and gives the buffers back to the device.
  void notify() override;

  // For the module's unload, where closing the device would wait on the loader's lock: the
  // device is reset and left open with only an event to set.
  void Abandon();
  // Queues every buffer the device has handed back since the last call, in the order it was
  // given to the device, with a notice for each. The event thread calls it when the device sets
  // the event, and the owner right after a stop. When it returns, every buffer that was back
  // before the call is queued, by this call or by one still running on another thread.
  void TakeReturned();

  bool IsOpen() const { return device_ != nullptr; }
  bool capturing() const { return capturing_; }

 private:
  static void OnDeviceEvent(void* self);
  // Marks the buffer as the device's and hands it over.
  MMRESULT GiveToDevice(WAVEHDR* header);
  void CloseDevice();

  const WaveApi& api_;
  AudioFormat format_;
  std::mutex lock_;
  AsyncNotifier notifier_;
  IWaveInCallback* callback_ = nullptr;
  SoundEventThread* events_ = nullptr;
  // Guards which buffers the device holds, and in what order they were given to it.
  std::mutex returnLock_;
  bool atDevice_[WAVE_BLOCK_COUNT] = {};
  uint64_t givenAt_[WAVE_BLOCK_COUNT] = {};
  uint64_t given_ = 0;
  WAVEHDR headers_[WAVE_BLOCK_COUNT];
  std::vector<uint8_t> buffer_;
  std::deque<WAVEHDR*> doneQueue_;
  HWAVEIN device_ = nullptr;
  bool capturing_ = false;
};

}  // namespace kvt::voice
