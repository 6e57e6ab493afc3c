/*
 * Helpers over SessionParams: a bounded copy of a device name, the multi-line session text for the
 * log, and the socket port derived from the channel and the audio port.
 */
#include "SessionParams.h"

namespace kvt::voice {

void CopyDeviceName(wchar_t (&to)[kDeviceNameChars], const wchar_t* text) {
  size_t i = 0;
  // A null text gives an empty name; copying stops after 255 characters.
  for (; text && text[i] != L'\0' && i + 1 < kDeviceNameChars; ++i) to[i] = text[i];
  to[i] = L'\0';
}

std::wstring DescribeSession(const SessionParams& p) {
  using std::to_wstring;
  return L"SESSION\n{\n"
         L"\tChannel=" + to_wstring(p.channel) +
         L"\n\tSpeaker = " + to_wstring(p.speakerDevice) + L" - " + p.speakerName +
         L"\n\tMic = " + to_wstring(p.micDevice) + L" - " + p.micName +
         L"\n\tBlockSz Speaker=" + to_wstring(p.packetsizeSpk) +
         L"\n\tBlockSz Mic=" + to_wstring(p.packetsizeMic) +
         L"\n\tJitterDelay=" + to_wstring(p.jitterDelay) +
         L"\n\tJitterSize=" + to_wstring(p.jitterSize) +
         L"\n\tAudioPort=" + to_wstring(p.audioPort) + L"\n}";
}

uint16_t SessionPort(const SessionParams& p) {
  // For example, channel 3 and audio port 11000 give 11006; the sum wraps modulo 65536.
  return static_cast<uint16_t>(2u * p.channel + static_cast<uint32_t>(p.audioPort));
}

}  // namespace kvt::voice
