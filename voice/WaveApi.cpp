/*
 * Binds the WaveApi table to the system's waveOut and waveIn functions, builds PCM formats, and
 * finds devices by name through a WaveApi that tests can replace. Output devices must match a name
 * exactly, while input devices match on a substring. Both searches throw InvalidAudioDevice when
 * nothing matches.
 */
#include "WaveApi.h"

#include <cwchar>

namespace kvt::voice {

const WaveApi& SystemWaveApi() {
  // Aggregate initialization is positional, so this order must follow WaveApi's field order.
  static const WaveApi api{
      waveOutGetNumDevs, waveOutGetDevCapsW,   waveOutOpen,  waveOutPrepareHeader,
      waveOutUnprepareHeader, waveOutWrite,    waveOutPause, waveOutRestart,
      waveOutReset,      waveOutClose,         waveInGetNumDevs, waveInGetDevCapsW,
      waveInOpen,        waveInPrepareHeader,  waveInUnprepareHeader, waveInAddBuffer,
      waveInStart,       waveInStop,           waveInReset,  waveInClose,
  };
  return api;
}

WAVEFORMATEX PcmFormat(uint32_t sampleRate, uint32_t bitsPerSample, uint32_t channels) {
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = static_cast<WORD>(channels);
  format.nSamplesPerSec = sampleRate;
  format.wBitsPerSample = static_cast<WORD>(bitsPerSample);
  // For example, 8000 Hz, 16 bits and 1 channel give a block of 2 bytes and 16000 bytes per
  // second.
  format.nBlockAlign = static_cast<WORD>(channels * bitsPerSample / 8);
  format.nAvgBytesPerSec = format.nBlockAlign * sampleRate;
  format.cbSize = 0;
  return format;
}

UINT FindWaveOutDevice(const wchar_t* name, const WaveApi& api) {
  // A null output name throws, whereas a null input text counts as empty.
  if (!name) throw InvalidAudioDevice{};
  const UINT count = api.outGetNumDevs();
  for (UINT i = 0; i < count; ++i) {
    WAVEOUTCAPSW caps{};
    // Devices whose capabilities cannot be read are skipped, and with duplicate names the lowest
    // index wins.
    if (api.outGetDevCaps(i, &caps, sizeof caps) != MMSYSERR_NOERROR) continue;
    // Terminates the name so wcscmp and wcsstr cannot read past the array.
    caps.szPname[MAXPNAMELEN - 1] = L'\0';
    if (wcscmp(caps.szPname, name) == 0) return i;
  }
  throw InvalidAudioDevice{};
}

UINT FindWaveInDevice(const wchar_t* text, const WaveApi& api) {
  if (!text) text = L"";
  const UINT count = api.inGetNumDevs();
  for (UINT i = 0; i < count; ++i) {
    WAVEINCAPSW caps{};
    if (api.inGetDevCaps(i, &caps, sizeof caps) != MMSYSERR_NOERROR) continue;
    caps.szPname[MAXPNAMELEN - 1] = L'\0';
    // An empty text matches the first readable device.
    if (wcsstr(caps.szPname, text) != nullptr) return i;  // an empty text is in every name
  }
  throw InvalidAudioDevice{};
}

}  // namespace kvt::voice
