// Microphone capture in fixed blocks. The sound system's callback thread only queues a filled
// buffer and posts a notice; the blocks are handed on, in the order the device filled them, on
// the thread that made this object.
#pragma once

#include <windows.h>
#include <mmsystem.h>

#include <deque>
#include <mutex>
#include <vector>

#include "AsyncNotifier.h"
#include "AudioFormat.h"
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
  // device is reset, so no callback follows, and left open.
  void Abandon();

  bool IsOpen() const { return device_ != nullptr; }
  bool capturing() const { return capturing_; }

 private:
  static void CALLBACK WaveInProc(HWAVEIN device, UINT message, DWORD_PTR instance,
                                  DWORD_PTR param1, DWORD_PTR param2);
  void CloseDevice();

  const WaveApi& api_;
  AudioFormat format_;
  std::mutex lock_;
  AsyncNotifier notifier_;
  IWaveInCallback* callback_ = nullptr;
  WAVEHDR headers_[WAVE_BLOCK_COUNT];
  std::vector<uint8_t> buffer_;
  std::deque<WAVEHDR*> doneQueue_;
  HWAVEIN device_ = nullptr;
  bool capturing_ = false;
};

}  // namespace kvt::voice
