// Level reports depend on what the library reported since it was loaded: one test per program.
#include <gtest/gtest.h>

#include "FakeWaveDevice.h"
#include "VoiceTestSupport.h"
#include "WaveOut.h"

using namespace kvt::voice;
using namespace kvt::voice::test;

TEST(WaveOutLevel, EachSideReportsOnlyAChangeFromItsOwnLastReport) {
  RecordClientCallbacks();
  HandleSoundNotices();  // gives this thread its message queue before another thread posts to it
  WaveOut out({8000, 16, 20, 1}, 10, 1, FakeWaveApi());
  ASSERT_TRUE(out.Open(0, 0, 1000));
  out.SwitchPlayback(true);
  const auto block = Ramp(320, 1);
  using Reports = std::vector<std::pair<int32_t, int32_t>>;

  out.Write(block.data(), 320);
  EXPECT_EQ(Statuses(), (Reports{{RTP_STATUS_OUTPUT_LEVEL, 1}}));
  Fake().paused = false;  // only the counting matters here
  ASSERT_TRUE(Fake().PlayOne());  // back to 0: the return side last reported 0 (at load)
  out.TakeReturned();
  EXPECT_EQ(Statuses().size(), 1u);
  out.Write(block.data(), 320);  // 0 to 1: the write side last reported 1
  EXPECT_EQ(Statuses().size(), 1u);
  out.Write(block.data(), 320);
  EXPECT_EQ(Statuses(), (Reports{{7, 1}, {7, 2}}));
  Fake().paused = false;  // only the counting matters here
  ASSERT_TRUE(Fake().PlayOne());
  out.TakeReturned();
  EXPECT_EQ(Statuses(), (Reports{{7, 1}, {7, 2}}));  // never where the return is counted
  HandleSoundNotices();
  EXPECT_EQ(Statuses(), (Reports{{7, 1}, {7, 2}, {7, 1}}));
  EXPECT_EQ(out.queued(), 1u);

  StoreClientCallbacks(0, nullptr, nullptr);  // no callback: nothing reported, still counted
  out.Write(block.data(), 320);
  StoreClientCallbacks(1, nullptr, nullptr);
  EXPECT_EQ(out.queued(), 2u);
}
