// The parsed RTP header exchanged between the socket and the session, and one position of the
// jitter buffer. Platform-free.
#pragma once

#include <cstdint>
#include <vector>

namespace kvt::voice {

// All numbers in host byte order.
struct RtpHeader {
  uint8_t payloadType = 0;  // 0 to 127
  uint8_t marker = 0;       // 0 or 1
  uint32_t timestamp = 0;
  uint16_t sequence = 0;
  uint32_t payloadLength = 0;  // bytes after the 12-byte RTP header, sub-header included
};

class RtpPacket {
 public:
  RtpPacket() = default;
  RtpPacket(const RtpPacket&) = default;
  RtpPacket& operator=(const RtpPacket& other);
  virtual ~RtpPacket() = default;

  // Copies the header; the audio becomes the payload bytes after the 4-byte sub-header (none
  // when the payload is no longer than the sub-header).
  void Set(const RtpHeader& header, const uint8_t* payload);
  // Empties the audio; the header stays.
  void Clear() { audio.clear(); }

  RtpHeader header;
  std::vector<uint8_t> audio;
};

}  // namespace kvt::voice
