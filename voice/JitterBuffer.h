// The jitter buffer of received packets: 100 positions in playout order, no timer. Platform-free.
#pragma once

#include <cstdint>

#include "RtpPacket.h"
#include "VoiceConstants.h"

namespace kvt::voice {

// Whether a session with these settings can ever play a packet. A packet plays only when more
// than `jitterDelay` packets are held (a negative delay holds none, as 0 does), and the buffer
// holds at most `jitterSize` packets and never more than its JITTER_SLOTS positions; the output
// device's rotation has the same size and starts sound only with `jitterDelay` buffers queued
// and one more free. So the delay must be below both, and the size at least 1.
bool JitterSettingsCanPlay(int32_t jitterDelay, int32_t jitterSize);

class JitterBuffer {
 public:
  enum class Insert { Held, Ready, Full, TooOld, Duplicate };

  // Sorts one packet in by its 16-bit sequence number. Ready: more than `jitterDelay` packets
  // are now held, so the front is due to play.
  Insert Put(const RtpHeader& header, const uint8_t* payload, int32_t jitterDelay,
             int32_t jitterSize);
  // The packet at position 1, next to play.
  const RtpPacket& Front() const { return slots_[0]; }
  // Takes the front: notes its sequence number, empties it and moves the others forward.
  void TakeFront();
  // The buffer counts as empty; what the positions hold is overwritten by later packets.
  void Empty() { heldCount_ = 0; }

  uint8_t heldCount() const { return heldCount_; }
  uint16_t lastPlayedSeq() const { return lastPlayedSeq_; }
  const RtpPacket& At(uint32_t position) const { return slots_[position - 1]; }

 private:
  uint8_t heldCount_ = 0;
  uint16_t lastPlayedSeq_ = 0;
  // Until a packet has been played there is no last played number to be too old against.
  bool played_ = false;
  RtpPacket slots_[JITTER_SLOTS];
};

}  // namespace kvt::voice
