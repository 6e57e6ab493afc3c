// The session object with the fake wave device: what it takes from its parameters and from the
// registry before the engine and the devices see it.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <vector>

#include "ClientRegistry.h"
#include "FakeWaveDevice.h"
#include "RtpSession.h"
#include "VoiceClock.h"
#include "VoiceTestSupport.h"

using namespace kvt::voice;
using namespace kvt::voice::test;

namespace {

SessionParams Params(int32_t jitterDelay) {
  SessionParams p;
  p.packetsizeSpk = 20;
  p.packetsizeMic = 20;
  p.jitterDelay = jitterDelay;
  p.jitterSize = 10;
  return p;
}

// One A-law frame of 160 bytes after its sub-header.
void Arrive(UnicastRTP& session, uint16_t seq) {
  std::vector<uint8_t> payload(4 + 160, 0x55);
  payload[1] = 0x80;
  RtpHeader h;
  h.payloadType = PT_ALAW;
  h.sequence = seq;
  h.payloadLength = static_cast<uint32_t>(payload.size());
  session.OnPacket(h, payload.data());
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetFake();
    Fake().outDevices = {{L"Speakers"}};
    Fake().inDevices = {{L"Microphone"}};
    RecordClientCallbacks();
  }
  void TearDown() override { voiceClock = &realVoiceClock; }
};

// The library's clock, moved only by the test.
uint64_t steppedNowMs = 0;
uint64_t SteppedNowMs() { return steppedNowMs; }
const VoiceClock steppedClock = {SteppedNowMs};

int AliveReports() {
  return static_cast<int>(std::count_if(Statuses().begin(), Statuses().end(),
                                        [](const auto& s) { return s.first == RTP_STATUS_RX_ALIVE; }));
}

}  // namespace

// The session's seconds are the library clock's: audio that arrives is reported once five of
// them have passed since the playback switch, and not a millisecond before.
TEST_F(SessionTest, ArrivingAudioIsReportedFiveClockSecondsAfterTheSwitch) {
  voiceClock = &steppedClock;
  steppedNowMs = 10'000;
  {
    UnicastRTP session(Params(2), FakeWaveApi());
    session.SetPlayback(true);
    ASSERT_EQ(AliveReports(), 1);  // the switch's own
    steppedNowMs = 14'999;
    Arrive(session, 1);
    EXPECT_EQ(AliveReports(), 1);
    steppedNowMs = 15'000;
    Arrive(session, 2);
    EXPECT_EQ(AliveReports(), 2);
    // The next five seconds count from the report.
    steppedNowMs = 19'999;
    Arrive(session, 3);
    EXPECT_EQ(AliveReports(), 2);
    steppedNowMs = 20'000;
    Arrive(session, 4);
    EXPECT_EQ(AliveReports(), 3);
  }
}

// A negative delay holds nothing back, as 0 does: the first packet plays and the device runs.
TEST_F(SessionTest, NegativeJitterDelayPlaysLikeZero) {
  for (const int32_t delay : {0, -1, -100}) {
    ResetFake();
    UnicastRTP session(Params(delay), FakeWaveApi());
    session.SetPlayback(true);
    Arrive(session, 7);
    EXPECT_EQ(session.output().state(), WaveOut::STATE_PLAYING) << delay;
    EXPECT_EQ(session.engine().buffer().heldCount(), 0) << delay;
    EXPECT_EQ(std::count(Fake().calls.begin(), Fake().calls.end(), "restart"), 1) << delay;
    EXPECT_FALSE(Fake().paused) << delay;
  }
}

// "SoundOn" counts only as a 4-byte value; anything else is as if it were missing.
TEST(SoundOnRegistry, OnlyAFourByteValueCounts) {
  kvttest::ClientRegistry registry;
  ASSERT_TRUE(registry.Opened());
  struct Case {
    DWORD type;
    std::vector<BYTE> data;
    uint32_t expected;
  };
  const Case cases[] = {
      {REG_DWORD, {1, 0, 0, 0}, 1},
      {REG_DWORD, {7, 1, 0, 0}, 0x107},
      {REG_BINARY, {1, 0, 0, 0}, 1},
      {REG_BINARY, {1}, 0},                          // the other three bytes were never read
      {REG_BINARY, {1, 0}, 0},
      {REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, 0},      // too long: not read at all
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(registry.Raw("SoundOn", c.type, c.data.data(), c.data.size()));
    EXPECT_EQ(ReadSoundOn(), c.expected) << "type " << c.type << ", " << c.data.size() << " bytes";
  }
  registry.Delete("SoundOn");
  EXPECT_EQ(ReadSoundOn(), 0u);
}
