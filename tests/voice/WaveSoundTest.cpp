// Playback and capture through Wine's real wave functions and the test bed's sound device.
#include <gtest/gtest.h>

#include <cstdio>

#include "SoundFiles.h"
#include "TestWorker.h"
#include "VoiceTestSupport.h"
#include "WaveIn.h"
#include "WaveOut.h"

using namespace kvt::voice;
using namespace kvt::voice::test;

namespace {

const AudioFormat k20ms{8000, 16, 20, 1};

std::wstring FirstOutName() {
  WAVEOUTCAPSW caps{};
  return waveOutGetDevCapsW(0, &caps, sizeof caps) == MMSYSERR_NOERROR ? caps.szPname : L"";
}

std::wstring FirstInName() {
  WAVEINCAPSW caps{};
  return waveInGetDevCapsW(0, &caps, sizeof caps) == MMSYSERR_NOERROR ? caps.szPname : L"";
}

}  // namespace

TEST(WaveSound, DevicesOfTheTestBedAreFoundByTheirRules) {
  ASSERT_GE(waveOutGetNumDevs(), 1u);
  ASSERT_GE(waveInGetNumDevs(), 1u);
  const std::wstring out = FirstOutName();
  const std::wstring in = FirstInName();
  std::printf("output 0: %ls, input 0: %ls\n", out.c_str(), in.c_str());
  ASSERT_FALSE(out.empty());
  ASSERT_FALSE(in.empty());
  EXPECT_EQ(FindWaveOutDevice(out.c_str()), 0u);
  EXPECT_THROW(FindWaveOutDevice(out.substr(0, out.size() - 1).c_str()), InvalidAudioDevice);
  EXPECT_THROW(FindWaveOutDevice(L""), InvalidAudioDevice);
  EXPECT_EQ(FindWaveInDevice(L""), 0u);
  EXPECT_EQ(FindWaveInDevice(in.substr(1).c_str()), 0u);
  EXPECT_EQ(FindWaveInDevice(in.c_str()), 0u);
  std::wstring otherCase = in;
  for (auto& c : otherCase) c = iswupper(c) ? towlower(c) : towupper(c);
  EXPECT_THROW(FindWaveInDevice(otherCase.c_str()), InvalidAudioDevice);
}

TEST(WaveSound, PlayedBlocksLandByteForByteInTheDevice) {
  RecordClientCallbacks();
  ClearPlayed();
  std::vector<uint8_t> expected;
  {
    WaveOut out(k20ms, 100, 1);
    ASSERT_TRUE(out.Open(FindWaveOutDevice(FirstOutName().c_str()), 0, 3));
    out.SwitchPlayback(true);
    for (int i = 0; i < 50; ++i) {
      const auto block = Ramp(320, static_cast<int16_t>(1 + 160 * i));
      expected.insert(expected.end(), block.begin(), block.end());
      out.Write(block.data(), static_cast<uint32_t>(block.size()));
    }
    EXPECT_EQ(out.state(), WaveOut::STATE_PLAYING);
    EXPECT_TRUE(WaitFor([&] { return out.queued() == 0; }, 10000)) << out.queued();
  }
  Sleep(200);  // the device drains what the last buffer left in it
  const auto played = ReadPlayed();
  EXPECT_EQ(WithoutSilence(played), WithoutSilence(expected)) << played.size() << " bytes played";
  EXPECT_EQ(Statuses().back(), (std::pair<int32_t, int32_t>{RTP_STATUS_OUTPUT_LEVEL, 0}));
}
