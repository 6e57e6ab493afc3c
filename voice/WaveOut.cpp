#include "WaveOut.h"

#include <atomic>
#include <cstring>

#include "ClientCallbacks.h"

namespace kvt::voice {
namespace {

// The level each side reported last, for the whole library: a side reports only a change
// from its own last report. Atomic: a worker that was let go may still end its session.
std::atomic<uint32_t> lastWriteLevel{0};
std::atomic<uint32_t> lastDoneLevel{0};

}  // namespace

WaveOut::WaveOut(const AudioFormat& format, int32_t jitterSize, int32_t ratio, const WaveApi& api)
    : api_(api),
      format_(format),
      bufferBytes_(format.BlockBytes()),
      headers_{},
      buffer_(static_cast<size_t>(WAVE_BLOCK_COUNT) * bufferBytes_),
      rotation_(jitterSize >= 0 && jitterSize <= static_cast<int32_t>(WAVE_BLOCK_COUNT)
                    ? static_cast<uint32_t>(jitterSize)
                    : WAVE_BLOCK_COUNT),
      ratio_(ratio),
      clientWindow_(FindWindowW(nullptr, kClientWindowTitle)) {
  for (uint32_t i = 0; i < WAVE_BLOCK_COUNT; ++i) {
    headers_[i].lpData = reinterpret_cast<LPSTR>(buffer_.data() + size_t{i} * bufferBytes_);
    headers_[i].dwBufferLength = bufferBytes_;
  }
  for (uint32_t i = 0; i < rotation_; ++i) freeQueue_.push_back(&headers_[i]);
  notifier_.target = this;
}

WaveOut::~WaveOut() { Close(); }

uint32_t WaveOut::queued() {
  std::lock_guard<std::mutex> hold(levelLock_);
  return queued_;
}

bool WaveOut::Open(UINT deviceIndex, DWORD openFlags, uint32_t jitterDelay) {
  deviceId_ = deviceIndex;
  openFlags_ = openFlags;
  jitterDelay_ = jitterDelay;
  const WAVEFORMATEX pcm = PcmFormat(format_.sampleRate, format_.bitsPerSample, format_.channels);
  HWAVEOUT opened = nullptr;
  events_ = SoundEventThread::Start(&WaveOut::OnDeviceEvent, this);
  if (!events_) return false;
  if (api_.outOpen(&opened, deviceIndex, &pcm, reinterpret_cast<DWORD_PTR>(events_->event()), 0,
                   openFlags | CALLBACK_EVENT) != MMSYSERR_NOERROR) {
    SoundEventThread::End(events_);
    return false;
  }
  device_ = opened;
  for (WAVEHDR& header : headers_) {
    if (api_.outPrepareHeader(device_, &header, sizeof header) != MMSYSERR_NOERROR) return false;
  }
  return true;
}

void WaveOut::Close() {
  if (!device_) return;
  api_.outReset(device_);
  // Every buffer is back: counted here, and none goes out again, so the event thread has nothing
  // left to count.
  TakeReturned();
  {
    std::lock_guard<std::mutex> hold(freeLock_);
    freeQueue_.clear();
  }
  for (uint32_t i = 0; i < WAVE_BLOCK_COUNT; ++i) {
    if (headers_[i].dwFlags & WHDR_PREPARED) {
      api_.outUnprepareHeader(device_, &headers_[i], sizeof headers_[i]);
    }
    if (i < rotation_) ReturnToFreeQueue(&headers_[i]);
  }
  api_.outClose(device_);
  device_ = nullptr;
  // Only now: the close sets the event one last time.
  SoundEventThread::End(events_);
  staging_.clear();
  staging_.shrink_to_fit();
}

void WaveOut::Abandon() {
  if (!device_) return;
  api_.outReset(device_);
  SoundEventThread::EndAtUnload(events_);
  device_ = nullptr;
}

void WaveOut::SwitchPlayback(bool on) {
  if (on) {
    state_ = STATE_BUFFERING;
    if (device_) api_.outPause(device_);
  } else {
    state_ = STATE_STOPPED;
    if (device_) {
      api_.outReset(device_);
      TakeReturned();
    }
  }
}

void WaveOut::Write(const void* data, uint32_t length) {
  if (!device_) return;
  if (static_cast<int64_t>(ratio_) * length != bufferBytes_) {
    RtpLog(L"WaveOut Wrong blocksize. Is %u, should have been %u. Block skipped", length,
           bufferBytes_);
    return;
  }
  if (state_ == STATE_STOPPED) {
    RtpLog(L"WaveOut STATE_STOPPED");
    return;
  }
  if (staging_.empty()) staging_.resize(bufferBytes_);
  std::memcpy(staging_.data() + static_cast<size_t>(staged_) * length, data, length);
  if (++staged_ < ratio_) return;
  staged_ = 0;

  WAVEHDR* header = nullptr;
  {
    std::lock_guard<std::mutex> hold(freeLock_);
    if (!freeQueue_.empty()) {
      header = freeQueue_.front();
      freeQueue_.pop_front();
    }
  }
  if (!header) {
    RestartAfterOverflow();
    return;
  }
  api_.outUnprepareHeader(device_, header, sizeof *header);
  header->dwBytesRecorded = bufferBytes_;
  std::memcpy(header->lpData, staging_.data(), bufferBytes_);
  QueueToDevice(header);
}

void WaveOut::QueueToDevice(WAVEHDR* header) {
  const uint32_t before = queued();
  bool pause = false;
  bool restart = false;
  if (before == 0 && state_ == STATE_PLAYING) {
    state_ = STATE_BUFFERING;
    RtpLog(L"WaveOut STATE_BUFFERING %d", before);
    pause = true;
  } else if (before >= jitterDelay_ && state_ == STATE_BUFFERING) {
    state_ = STATE_PLAYING;
    RtpLog(L"WaveOut STATE_PLAYING %d", before);
    restart = true;
  }
  StepWritten(+1);
  if (pause) {
    RtpLog(L"waveOutPause");
    api_.outPause(device_);
  }
  const size_t index = static_cast<size_t>(header - headers_);
  MMRESULT result = api_.outPrepareHeader(device_, header, sizeof *header);
  if (result != MMSYSERR_NOERROR) {
    RtpLog(L"#ERR waveOutPrepareHeader %u", result);
  } else {
    {
      // Its last return is counted already: only the device marks it done again.
      std::lock_guard<std::mutex> hold(returnLock_);
      header->dwFlags &= ~WHDR_DONE;
      atDevice_[index] = true;
    }
    result = api_.outWrite(device_, header, sizeof *header);
    if (result != MMSYSERR_NOERROR) RtpLog(L"#ERR waveOutWrite %u", result);
  }
  if (result != MMSYSERR_NOERROR) {
    {
      std::lock_guard<std::mutex> hold(returnLock_);
      atDevice_[index] = false;
    }
    // The device never got the buffer, so no return will count it down: do it here.
    StepWritten(-1);
    ReturnToFreeQueue(header);
  }
  if (restart) {
    RtpLog(L"waveOutRestart");
    api_.outRestart(device_);
  }
}

void WaveOut::RestartAfterOverflow() {
  RtpLog(L"WaveOut OVERFLOW %d. No free buffers. Restarting ...", queued());
  // Without a client window there is nobody to tell; a null window would post to this thread.
  if (clientWindow_) PostMessageW(clientWindow_, WM_RTP_OUTPUT_OVERFLOW, 0, 0);
  // Emptied and set playing, as a closed and reopened device would be, but never closed: a close
  // ends threads of the sound system, which an unload arriving meanwhile stops for good (it holds
  // the loader's lock and waits for this thread), so the unload would end this thread by force
  // and leave the device playing into the unmapped library. The reset hands every queued buffer
  // back before it returns.
  api_.outReset(device_);
  TakeReturned();
  api_.outRestart(device_);
}

void WaveOut::StepWritten(int step) {
  uint32_t now = 0;
  {
    std::lock_guard<std::mutex> hold(levelLock_);
    queued_ += step;
    now = queued_;
  }
  // The client is called with no lock of this object held: its callback may block.
  if (lastWriteLevel.exchange(now) != now) {
    ReportStatus(RTP_STATUS_OUTPUT_LEVEL, static_cast<int32_t>(now));
  }
}

void WaveOut::notify() {
  std::vector<uint32_t> levels;
  {
    std::lock_guard<std::mutex> hold(levelLock_);
    levels.swap(doneLevels_);
  }
  for (const uint32_t level : levels) {
    if (lastDoneLevel.exchange(level) != level) {
      ReportStatus(RTP_STATUS_OUTPUT_LEVEL, static_cast<int32_t>(level));
    }
  }
}

void WaveOut::ReturnToFreeQueue(WAVEHDR* header) {
  std::lock_guard<std::mutex> hold(freeLock_);
  freeQueue_.push_back(header);
}

void WaveOut::TakeReturned() {
  std::lock_guard<std::mutex> hold(returnLock_);
  for (uint32_t i = 0; i < WAVE_BLOCK_COUNT; ++i) {
    if (atDevice_[i] && (FlagsOf(headers_[i]) & WHDR_DONE)) {
      atDevice_[i] = false;
      OnBufferDone(&headers_[i]);
    }
  }
}

void WaveOut::OnDeviceEvent(void* self) { static_cast<WaveOut*>(self)->TakeReturned(); }

// Mostly on the event thread: no client code here, and only short locks.
void WaveOut::OnBufferDone(WAVEHDR* header) {
  bool first = false;
  {
    std::lock_guard<std::mutex> hold(levelLock_);
    --queued_;
    first = doneLevels_.empty();
    doneLevels_.push_back(queued_);
  }
  ReturnToFreeQueue(header);
  // One notice carries every level gathered until it is handled.
  if (first) notifier_.Post();
}

}  // namespace kvt::voice
