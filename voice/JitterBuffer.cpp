#include "JitterBuffer.h"

#include <algorithm>

namespace kvt::voice {
namespace {

// Differences of 16-bit sequence numbers, so the order follows the wrap from 65535 to 0.
constexpr uint16_t SeqDistance(uint16_t later, uint16_t earlier) {
  return static_cast<uint16_t>(later - earlier);
}

// 65536 - 100: a packet up to 100 numbers behind another sorts before it.
constexpr uint16_t kBehindLimit = 65436;

}  // namespace

bool JitterSettingsCanPlay(int32_t jitterDelay, int32_t jitterSize) {
  const int32_t capacity = std::min<int32_t>(jitterSize, static_cast<int32_t>(JITTER_SLOTS));
  return capacity >= 1 && std::max<int32_t>(jitterDelay, 0) < capacity;
}

JitterBuffer::Insert JitterBuffer::Put(const RtpHeader& h, const uint8_t* payload,
                                       int32_t jitterDelay, int32_t jitterSize) {
  const int32_t n = heldCount_;
  if (n >= jitterSize || n == static_cast<int32_t>(JITTER_SLOTS)) return Insert::Full;
  // The 99 numbers up to and including the last one played.
  if (n > 0 && played_ && SeqDistance(h.sequence, static_cast<uint16_t>(lastPlayedSeq_ + 1)) > kBehindLimit) {
    return Insert::TooOld;
  }
  int32_t i = n + 1;
  while (i > 1) {
    const uint16_t held = slots_[i - 2].header.sequence;
    if (held == h.sequence) return Insert::Duplicate;
    if (SeqDistance(h.sequence, held) < kBehindLimit) break;
    --i;
  }
  // Positions i to n move one back; the vectors are swapped, not copied.
  for (int32_t p = n; p >= i; --p) std::swap(slots_[p], slots_[p - 1]);
  slots_[i - 1].Set(h, payload);
  ++heldCount_;
  return heldCount_ > jitterDelay ? Insert::Ready : Insert::Held;
}

void JitterBuffer::TakeFront() {
  lastPlayedSeq_ = slots_[0].header.sequence;
  played_ = true;
  slots_[0].Clear();
  // The emptied front goes behind the held packets, which all move one forward.
  std::rotate(slots_, slots_ + 1, slots_ + std::max<int32_t>(heldCount_, 1));
  if (heldCount_ > 0) --heldCount_;
}

}  // namespace kvt::voice
