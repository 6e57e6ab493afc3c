// Which jitter settings RtpOpen refuses: exactly those under which the session's jitter buffer
// never lets a packet play, found here by playing packets through the session engine for every
// pair of settings around the bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "JitterBuffer.h"
#include "SessionEngine.h"
#include "VoiceConstants.h"

using namespace kvt::voice;

namespace {

class CountingSink : public SessionSink {
 public:
  void Log(const std::wstring&) override {}
  bool Report(int32_t) override { return true; }
  void Play(const int16_t*, uint32_t) override { ++played; }
  void SwitchOutput(bool) override {}
  int64_t Seconds() override { return 0; }
  int played = 0;
};

// Packets played out of `arrivals` in-order arrivals, with the delay the session gives the engine.
int Played(int32_t jitterDelay, int32_t jitterSize, int arrivals) {
  CountingSink sink;
  SessionEngine engine(sink, std::max<int32_t>(jitterDelay, 0), jitterSize);
  engine.SetPlayback(true);
  uint8_t payload[4 + 160] = {0x00, 0x80, 160, 0};
  for (int k = 0; k < arrivals; ++k) {
    RtpHeader header;
    header.payloadType = PT_ALAW;
    header.sequence = static_cast<uint16_t>(k + 1);
    header.payloadLength = sizeof payload;
    engine.OnPacket(header, payload);
  }
  return sink.played;
}

}  // namespace

TEST(JitterSettingsTest, RefusedExactlyWhenNothingCanEverPlay) {
  const int32_t sizes[] = {-2, -1, 0, 1, 2, 3, 5, 10, 50, 98, 99, 100, 101, 150};
  for (int32_t size : sizes) {
    // Around the size, around the buffer's 100 positions, and below 0.
    for (int32_t delay : {-3, -1, 0, 1, 2, size - 2, size - 1, size, size + 1, 98, 99, 100, 101, 150}) {
      // More arrivals than any buffer holds: whatever can play has played by then.
      const bool plays = Played(delay, size, 2 * static_cast<int>(JITTER_SLOTS) + 10) > 0;
      ASSERT_EQ(JitterSettingsCanPlay(delay, size), plays) << "jitterDelay " << delay << ", jitterSize " << size;
    }
  }
}

TEST(JitterSettingsTest, TheBoundsNamed) {
  EXPECT_FALSE(JitterSettingsCanPlay(10, 5));
  EXPECT_FALSE(JitterSettingsCanPlay(100, 100));
  EXPECT_FALSE(JitterSettingsCanPlay(100, 150)) << "the buffer holds 100 however large the size";
  EXPECT_FALSE(JitterSettingsCanPlay(0, 0));
  EXPECT_TRUE(JitterSettingsCanPlay(99, 100));
  EXPECT_TRUE(JitterSettingsCanPlay(99, 150));
  EXPECT_TRUE(JitterSettingsCanPlay(4, 5));
  EXPECT_TRUE(JitterSettingsCanPlay(-5, 1)) << "a negative delay holds none, as 0 does";
}
