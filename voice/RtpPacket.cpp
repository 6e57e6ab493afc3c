/*
 * Copies parsed RTP packets and strips the audio sub-header from their payload.
 */
#include "RtpPacket.h"

#include "VoiceConstants.h"

namespace kvt::voice {

RtpPacket& RtpPacket::operator=(const RtpPacket& other) {
  if (this == &other) return *this;
  header = other.header;
  audio.assign(other.audio.begin(), other.audio.end());  // keeps this position's capacity
  return *this;
}

void RtpPacket::Set(const RtpHeader& h, const uint8_t* payload) {
  header = h;
  if (h.payloadLength <= AUDIO_SUBHEADER_SIZE || !payload) {
    audio.clear();
    return;
  }
  const uint8_t* first = payload + AUDIO_SUBHEADER_SIZE;
  // A payloadLength of 164 keeps 160 audio bytes; lengths up to 4, or a null payload, give none.
  audio.assign(first, first + (h.payloadLength - AUDIO_SUBHEADER_SIZE));
}

}  // namespace kvt::voice
