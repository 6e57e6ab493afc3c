// Playback of a session's decoded audio: received blocks are gathered into output buffers that
// circulate between a free list and the device; the device is held paused until the jitter delay
// is queued, paused again when it runs dry, and emptied and restarted when no free buffer is left.
// The device tells of a returned buffer through an event; the library's own thread waiting on it
// only counts the buffer and posts a notice; the output level it changed is reported to the
// client on the thread that made this object.
#pragma once

#include <windows.h>
#include <mmsystem.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "AsyncNotifier.h"
#include "AudioFormat.h"
#include "SoundEventThread.h"
#include "VoiceConstants.h"
#include "WaveApi.h"

namespace kvt::voice {

class WaveOut : public AsyncNotifier::NotifyTarget {
 public:
  enum State : int32_t { STATE_STOPPED = 0, STATE_BUFFERING = 1, STATE_PLAYING = 2 };

  // jitterSize: output buffers in rotation (0 to 100, anything else 100); ratio: received blocks
  // per output buffer.
  WaveOut(const AudioFormat& format, int32_t jitterSize, int32_t ratio,
          const WaveApi& api = SystemWaveApi());
  WaveOut(const WaveOut&) = delete;
  WaveOut& operator=(const WaveOut&) = delete;
  // Resets and closes the device first, so no returned buffer can reach a released object.
  ~WaveOut();

  bool Open(UINT deviceIndex, DWORD openFlags, uint32_t jitterDelay);
  void Close();
  // For the module's unload, where closing the device would wait on the loader's lock: the
  // device is reset, so every buffer is back, and left open with only an event to set.
  void Abandon();
  // Counts every buffer the device has handed back since the last call. The event thread calls
  // it when the device sets the event, and the owner right after a reset, so every buffer is
  // back when the reset's caller goes on. When it returns, every buffer that was back before the
  // call has been counted, by this call or by one still running on another thread.
  void TakeReturned();
  // One decoded block of 16-bit samples; worker thread only.
  void Write(const void* data, uint32_t length);
  // The playback switch: on holds the device paused until the jitter delay is queued, off
  // drops every block and returns the queued buffers.
  void SwitchPlayback(bool on);

  bool IsOpen() const { return device_ != nullptr; }
  int32_t state() const { return state_; }
  uint32_t queued();
  // Reports the levels that returned buffers left, in order, each only when it differs from the
  // last one this side reported.
  void notify() override;

 private:
  static void OnDeviceEvent(void* self);
  void OnBufferDone(WAVEHDR* header);
  // Adds `step` to the queued count; the write side reports the new value when it differs from
  // its last report.
  void StepWritten(int step);
  void ReturnToFreeQueue(WAVEHDR* header);
  void RestartAfterOverflow();
  void QueueToDevice(WAVEHDR* header);

  const WaveApi& api_;
  AudioFormat format_;
  uint32_t bufferBytes_;
  std::mutex levelLock_;
  // Counts after each returned buffer, for the report on this object's thread.
  std::vector<uint32_t> doneLevels_;
  AsyncNotifier notifier_;
  std::mutex freeLock_;
  SoundEventThread* events_ = nullptr;
  // Guards which buffers the device holds, so each return is counted once.
  std::mutex returnLock_;
  bool atDevice_[WAVE_BLOCK_COUNT] = {};
  WAVEHDR headers_[WAVE_BLOCK_COUNT];
  std::vector<uint8_t> buffer_;
  HWAVEOUT device_ = nullptr;
  uint32_t queued_ = 0;
  int32_t state_ = STATE_STOPPED;
  std::deque<WAVEHDR*> freeQueue_;
  uint32_t jitterDelay_ = 1;
  uint32_t rotation_;
  UINT deviceId_ = 0;
  DWORD openFlags_ = 0;
  int32_t staged_ = 0;
  std::vector<uint8_t> staging_;
  int32_t ratio_;
  HWND clientWindow_;
};

}  // namespace kvt::voice
