/*
 * Captures audio into WAVE_BLOCK_COUNT fixed-size blocks cut from one buffer, which circulate
 * between the device and a done queue. When the device sets its event, the event thread runs
 * TakeReturned. That collects finished headers under returnLock_, orders them by hand-over
 * sequence, queues them under lock_ and posts a notice. notify, on the owner's thread, drains the
 * queue, passes each block to the callback while capturing, and gives it straight back. Open must
 * come before StartCapture.
 */
#include "WaveIn.h"

#include "ClientCallbacks.h"

#include <algorithm>

namespace kvt::voice {

WaveIn::WaveIn(const AudioFormat& format, const WaveApi& api)
    : api_(api),
      format_(format),
      headers_{},
      buffer_(static_cast<size_t>(WAVE_BLOCK_COUNT) * format.BlockBytes()) {
  const uint32_t blockBytes = format.BlockBytes();
  for (uint32_t i = 0; i < WAVE_BLOCK_COUNT; ++i) {
    // Block i starts at i * BlockBytes in buffer_, so buffer_ must never be resized after this, or
    // every header would point into released memory.
    headers_[i].lpData = reinterpret_cast<LPSTR>(buffer_.data() + size_t{i} * blockBytes);
    headers_[i].dwBufferLength = blockBytes;
  }
  notifier_.target = this;
}

WaveIn::~WaveIn() { CloseDevice(); }

void WaveIn::CloseDevice() {
  if (!device_) return;
  capturing_ = false;
  api_.inReset(device_);
  for (WAVEHDR& header : headers_) {
    if (header.dwFlags & WHDR_PREPARED) api_.inUnprepareHeader(device_, &header, sizeof header);
  }
  api_.inClose(device_);
  device_ = nullptr;
  // Only now: the close sets the event one last time.
  SoundEventThread::End(events_);
}

void WaveIn::Abandon() {
  if (!device_) return;
  // device_ is cleared with headers still prepared and the device open, so the destructor's
  // CloseDevice then does nothing.
  capturing_ = false;
  api_.inReset(device_);
  SoundEventThread::EndAtUnload(events_);
  device_ = nullptr;
}

bool WaveIn::Open(UINT deviceIndex, IWaveInCallback* callback) {
  const WAVEFORMATEX pcm = PcmFormat(format_.sampleRate, format_.bitsPerSample, format_.channels);
  HWAVEIN opened = nullptr;
  // The event thread must exist before the open, since the device is given its event handle; every
  // open failure ends it again.
  events_ = SoundEventThread::Start(&WaveIn::OnDeviceEvent, this);
  const MMRESULT openResult =
      events_ ? api_.inOpen(&opened, deviceIndex, &pcm,
                            reinterpret_cast<DWORD_PTR>(events_->event()), 0, CALLBACK_EVENT)
              : MMSYSERR_NOMEM;
  if (openResult != MMSYSERR_NOERROR) {
    SoundEventThread::End(events_);
    RtpLog(L"waveInOpen failed %u", openResult);
    return false;
  }
  device_ = opened;
  callback_ = callback;
  for (int i = 0; i < static_cast<int>(WAVE_BLOCK_COUNT); ++i) {
    WAVEHDR& header = headers_[i];
    MMRESULT result = api_.inPrepareHeader(device_, &header, sizeof header);
    if (result != MMSYSERR_NOERROR) {
      RtpLog(L"waveInPrepareHeader failed %d %u", i, result);
      // Returning false here leaves device_ set, so the destructor's CloseDevice still resets,
      // unprepares and closes it.
      return false;
    }
    result = GiveToDevice(&header);
    if (result != MMSYSERR_NOERROR) {
      RtpLog(L"waveInAddBuffer failed %d %u", i, result);
      return false;
    }
  }
  RtpLog(L"WaveIn::Open SUCCESS");
  return true;
}

void WaveIn::StartCapture() {
  if (device_ && api_.inStart(device_) == MMSYSERR_NOERROR) capturing_ = true;
  RtpLog(L"WaveIn::StartCapture %s", capturing_ ? L"True" : L"False");
}

void WaveIn::StopCapture() {
  if (device_) {
    capturing_ = false;
    api_.inStop(device_);
    // The buffer being filled comes back with the stop: queued before this thread goes on.
    TakeReturned();
  }
  RtpLog(L"WaveIn::StopCapture");
}

void WaveIn::notify() {
  bool handedBack = false;
  MMRESULT lastResult = MMSYSERR_NOERROR;
  // The lock guards only the done queue against the event thread: the block is handled, and the
  // client perhaps called, with it free, so a client callback that blocks never holds up the
  // device's returns.
  while (device_) {
    WAVEHDR* header = nullptr;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (doneQueue_.empty()) break;
      header = doneQueue_.front();
      doneQueue_.pop_front();
    }
    // Blocks that come back after a stop are not delivered, but are still given back to the device
    // below.
    if (capturing_ && (header->dwFlags & WHDR_DONE) && callback_) {
      callback_->OnData(header);
    }
    header->dwBytesRecorded = 0;
    lastResult = GiveToDevice(header);
    handedBack = true;
  }
  // Only the last hand-back's result is kept, so an earlier failure in the same drain goes
  // unlogged.
  if (handedBack && lastResult != MMSYSERR_NOERROR) {
    RtpLog(L"WaweIn::notify failed to add buffer %u (hWave=%ld)", lastResult,
           static_cast<long>(reinterpret_cast<intptr_t>(device_)));
  }
}

MMRESULT WaveIn::GiveToDevice(WAVEHDR* header) {
  // The header must be one of headers_; its index comes from pointer subtraction.
  const size_t index = static_cast<size_t>(header - headers_);
  {
    // Its last return is queued already: only the device marks it done again.
    std::lock_guard<std::mutex> hold(returnLock_);
    header->dwFlags &= ~WHDR_DONE;
    atDevice_[index] = true;
    // The sequence orders returns: if block 2 was given at 5 and block 0 at 6, TakeReturned queues
    // block 2 first.
    givenAt_[index] = ++given_;
  }
  const MMRESULT result = api_.inAddBuffer(device_, header, sizeof *header);
  if (result != MMSYSERR_NOERROR) {
    std::lock_guard<std::mutex> hold(returnLock_);
    atDevice_[index] = false;
  }
  return result;
}

void WaveIn::TakeReturned() {
  std::lock_guard<std::mutex> hold(returnLock_);
  WAVEHDR* back[WAVE_BLOCK_COUNT];
  size_t count = 0;
  for (uint32_t i = 0; i < WAVE_BLOCK_COUNT; ++i) {
    // Clearing atDevice_ under the lock means a return is queued once, even when the event thread
    // and StopCapture both run this.
    if (atDevice_[i] && (FlagsOf(headers_[i]) & WHDR_DONE)) {
      atDevice_[i] = false;
      back[count++] = &headers_[i];
    }
  }
  // The device fills its buffers in the order it was given them.
  std::sort(back, back + count, [&](const WAVEHDR* a, const WAVEHDR* b) {
    return givenAt_[a - headers_] < givenAt_[b - headers_];
  });
  for (size_t i = 0; i < count; ++i) {
    // Lock order is returnLock_ then lock_. notify releases lock_ before GiveToDevice takes
    // returnLock_, so the two never wait on each other.
    std::lock_guard<std::mutex> queue(lock_);
    doneQueue_.push_back(back[i]);
    notifier_.Post();
  }
}

void WaveIn::OnDeviceEvent(void* self) { static_cast<WaveIn*>(self)->TakeReturned(); }

}  // namespace kvt::voice
