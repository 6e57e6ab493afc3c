// One session's parameters, carried from the client's thread to the worker. Platform-free.
#pragma once

#include <cstdint>
#include <string>

namespace kvt::voice {

constexpr size_t kDeviceNameChars = 256;  // 255 characters and the terminator

struct SessionParams {
  uint32_t ip = 0;  // network byte order
  uint8_t channel = 0;
  uint32_t packetsizeSpk = 0;
  wchar_t speakerName[kDeviceNameChars] = {};
  uint32_t speakerDevice = 0;
  uint32_t packetsizeMic = 0;
  wchar_t micName[kDeviceNameChars] = {};
  uint32_t micDevice = 0;
  int32_t jitterDelay = 0;
  int32_t jitterSize = 0;
  int32_t audioPort = 0;
};

// Copies at most 255 characters of `text` and terminates.
void CopyDeviceName(wchar_t (&to)[kDeviceNameChars], const wchar_t* text);

// The text of the "New Session %s" line: eleven lines, the inner ones indented by a tab.
std::wstring DescribeSession(const SessionParams& params);

// The socket's port: twice the channel plus the audio port, in 16 bits.
uint16_t SessionPort(const SessionParams& params);

}  // namespace kvt::voice
