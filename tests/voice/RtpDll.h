// What the voice tests that load the shipped KVTRTP.dll need of it: its functions' types and the
// test bed's output device.
#pragma once

#include <windows.h>
#include <mmsystem.h>

#include <cstdint>
#include <string>

namespace kvttest {

using StatusFn = void (*)(int32_t, int32_t);
using LogFn = void (*)(const wchar_t*);
using RtpOpenFn = int32_t (*)(int32_t, StatusFn, LogFn, const wchar_t*, int32_t, int32_t, int32_t,
                              int32_t, int32_t, const wchar_t*, const wchar_t*);

// The name of the first output device, the test bed's.
inline std::wstring FirstOutName() {
  WAVEOUTCAPSW caps{};
  return waveOutGetDevCapsW(0, &caps, sizeof caps) == MMSYSERR_NOERROR ? caps.szPname : L"";
}

}  // namespace kvttest
