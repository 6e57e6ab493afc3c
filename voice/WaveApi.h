// The waveIn and waveOut functions the capture and playback objects call, as one table, so the
// tests can put a fake device behind them. The shipped library uses the system's table.
#pragma once

#include <windows.h>
#include <mmsystem.h>

#include <cstdint>

namespace kvt::voice {

struct WaveApi {
  UINT(WINAPI* outGetNumDevs)();
  MMRESULT(WINAPI* outGetDevCaps)(UINT_PTR device, LPWAVEOUTCAPSW caps, UINT size);
  MMRESULT(WINAPI* outOpen)(LPHWAVEOUT device, UINT id, LPCWAVEFORMATEX format,
                            DWORD_PTR callback, DWORD_PTR instance, DWORD flags);
  MMRESULT(WINAPI* outPrepareHeader)(HWAVEOUT device, LPWAVEHDR header, UINT size);
  MMRESULT(WINAPI* outUnprepareHeader)(HWAVEOUT device, LPWAVEHDR header, UINT size);
  MMRESULT(WINAPI* outWrite)(HWAVEOUT device, LPWAVEHDR header, UINT size);
  MMRESULT(WINAPI* outPause)(HWAVEOUT device);
  MMRESULT(WINAPI* outRestart)(HWAVEOUT device);
  MMRESULT(WINAPI* outReset)(HWAVEOUT device);
  MMRESULT(WINAPI* outClose)(HWAVEOUT device);

  UINT(WINAPI* inGetNumDevs)();
  MMRESULT(WINAPI* inGetDevCaps)(UINT_PTR device, LPWAVEINCAPSW caps, UINT size);
  MMRESULT(WINAPI* inOpen)(LPHWAVEIN device, UINT id, LPCWAVEFORMATEX format,
                           DWORD_PTR callback, DWORD_PTR instance, DWORD flags);
  MMRESULT(WINAPI* inPrepareHeader)(HWAVEIN device, LPWAVEHDR header, UINT size);
  MMRESULT(WINAPI* inUnprepareHeader)(HWAVEIN device, LPWAVEHDR header, UINT size);
  MMRESULT(WINAPI* inAddBuffer)(HWAVEIN device, LPWAVEHDR header, UINT size);
  MMRESULT(WINAPI* inStart)(HWAVEIN device);
  MMRESULT(WINAPI* inStop)(HWAVEIN device);
  MMRESULT(WINAPI* inReset)(HWAVEIN device);
  MMRESULT(WINAPI* inClose)(HWAVEIN device);
};

// A header's flags as they are now: the device sets them on its own thread.
inline DWORD FlagsOf(const WAVEHDR& header) {
  return *static_cast<const volatile DWORD*>(&header.dwFlags);
}

// The system's waveIn and waveOut functions.
const WaveApi& SystemWaveApi();

// PCM format record of 16-bit-style blocks: channels, rate and sample size as given.
WAVEFORMATEX PcmFormat(uint32_t sampleRate, uint32_t bitsPerSample, uint32_t channels);

// No capture or playback device matches the name given.
struct InvalidAudioDevice {};

// Index of the first output device whose name equals `name` exactly.
UINT FindWaveOutDevice(const wchar_t* name, const WaveApi& api = SystemWaveApi());
// Index of the first capture device whose name contains `text` (any device for an empty text).
UINT FindWaveInDevice(const wchar_t* text, const WaveApi& api = SystemWaveApi());

}  // namespace kvt::voice
