#include "WaveIn.h"

#include "ClientCallbacks.h"

namespace kvt::voice {

WaveIn::WaveIn(const AudioFormat& format, const WaveApi& api)
    : api_(api),
      format_(format),
      headers_{},
      buffer_(static_cast<size_t>(WAVE_BLOCK_COUNT) * format.BlockBytes()) {
  const uint32_t blockBytes = format.BlockBytes();
  for (uint32_t i = 0; i < WAVE_BLOCK_COUNT; ++i) {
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
}

void WaveIn::Abandon() {
  if (!device_) return;
  capturing_ = false;
  api_.inReset(device_);
  device_ = nullptr;
}

bool WaveIn::Open(UINT deviceIndex, IWaveInCallback* callback) {
  const WAVEFORMATEX pcm = PcmFormat(format_.sampleRate, format_.bitsPerSample, format_.channels);
  HWAVEIN opened = nullptr;
  const MMRESULT openResult =
      api_.inOpen(&opened, deviceIndex, &pcm, reinterpret_cast<DWORD_PTR>(&WaveInProc),
                  reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION);
  if (openResult != MMSYSERR_NOERROR) {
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
      return false;
    }
    result = api_.inAddBuffer(device_, &header, sizeof header);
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
  }
  RtpLog(L"WaveIn::StopCapture");
}

void WaveIn::notify() {
  bool handedBack = false;
  MMRESULT lastResult = MMSYSERR_NOERROR;
  // The lock guards only the done queue against the callback thread: the block is handled, and
  // the client perhaps called, with it free, so a client callback that blocks never holds up the
  // sound system's thread.
  while (device_) {
    WAVEHDR* header = nullptr;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (doneQueue_.empty()) break;
      header = doneQueue_.front();
      doneQueue_.pop_front();
    }
    if (capturing_ && (header->dwFlags & WHDR_DONE) && callback_) {
      callback_->OnData(header);
    }
    header->dwFlags &= ~WHDR_DONE;
    header->dwBytesRecorded = 0;
    lastResult = api_.inAddBuffer(device_, header, sizeof *header);
    handedBack = true;
  }
  if (handedBack && lastResult != MMSYSERR_NOERROR) {
    RtpLog(L"WaweIn::notify failed to add buffer %u (hWave=%ld)", lastResult,
           static_cast<long>(reinterpret_cast<intptr_t>(device_)));
  }
}

void CALLBACK WaveIn::WaveInProc(HWAVEIN, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                                 DWORD_PTR) {
  if (message != WIM_DATA || !instance || !param1) return;
  auto* self = reinterpret_cast<WaveIn*>(instance);
  std::lock_guard<std::mutex> hold(self->lock_);
  self->doneQueue_.push_back(reinterpret_cast<WAVEHDR*>(param1));
  self->notifier_.Post();
}

}  // namespace kvt::voice
