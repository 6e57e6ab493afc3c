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
  HandleSoundNotices();  // gives this thread its message queue before another thread posts to it
  ClearPlayed();
  std::vector<uint8_t> expected;
  {
    WaveOut out(k20ms, 100, 1);
    ASSERT_TRUE(out.Open(FindWaveOutDevice(FirstOutName().c_str()), 0, 3));
    out.SwitchPlayback(true);
    // Held while the blocks are written: a device that ran dry between two late writes would
    // pause the output for a new delay that the last blocks may not fill.
    HoldPlayback();
    for (int i = 0; i < 50; ++i) {
      const auto block = Ramp(320, static_cast<int16_t>(1 + 160 * i));
      expected.insert(expected.end(), block.begin(), block.end());
      out.Write(block.data(), static_cast<uint32_t>(block.size()));
    }
    EXPECT_EQ(out.state(), WaveOut::STATE_PLAYING);
    ReleasePlayback();
    // The last returned buffer's level, 0, is reported when this thread handles its notice.
    EXPECT_TRUE(WaitFor(
        [&] {
          HandleSoundNotices();
          return out.queued() == 0 && !Statuses().empty() && Statuses().back().second == 0;
        },
        "every block played and an output level of 0 reported",
        [&] {
          return std::to_string(out.queued()) + " blocks queued, last level " +
                 (Statuses().empty() ? std::string("none") : std::to_string(Statuses().back().second));
        }));
  }
  // The device drains what the last buffer left in it.
  const size_t sound = WithoutSilence(expected).size();
  EXPECT_TRUE(WaitFor([&] { return WithoutSilence(ReadPlayed()).size() >= sound; },
                      std::to_string(sound) + " samples of sound played",
                      [] { return std::to_string(WithoutSilence(ReadPlayed()).size()) + " samples of sound played"; }));
  const auto played = ReadPlayed();
  EXPECT_EQ(WithoutSilence(played), WithoutSilence(expected)) << played.size() << " bytes played";
  EXPECT_EQ(Statuses().back(), (std::pair<int32_t, int32_t>{RTP_STATUS_OUTPUT_LEVEL, 0}));
}

TEST(WaveSound, OverflowRestartsTheRealDeviceAndEveryBufferComesBack) {
  RecordClientCallbacks();
  HandleSoundNotices();  // gives this thread its message queue before another thread posts to it
  ClearPlayed();
  WaveOut out(k20ms, 3, 1);
  ASSERT_TRUE(out.Open(FindWaveOutDevice(FirstOutName().c_str()), 0, 1000));  // held paused
  const auto block = Ramp(320, 1);
  for (int round = 0; round < 3; ++round) {
    out.SwitchPlayback(true);  // the reopened device plays at once: hold it again
    for (int i = 0; i < 3; ++i) out.Write(block.data(), 320);
    EXPECT_EQ(out.queued(), 3u);
    out.Write(block.data(), 320);  // no free buffer: reset, close and reopen
    EXPECT_TRUE(out.IsOpen());
    EXPECT_TRUE(WaitFor([&] { return out.queued() == 0; }, "every block played",
                        [&] { return std::to_string(out.queued()) + " blocks queued"; }));
  }
  EXPECT_TRUE(HasLine(L"[RTP] WaveOut OVERFLOW 3. No free buffers. Restarting ..."));
  out.SwitchPlayback(false);
}

namespace {

// Capture on a worker thread, as the session does it.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RecordClientCallbacks();
    worker_ = TestWorker::Start();
    ASSERT_NE(worker_, nullptr);
  }
  void TearDown() override {
    worker_->RunOnThread([&] { in_.reset(); });
    delete worker_;
    RemoveCaptureSource();
  }
  void OpenAndStart() {
    worker_->RunOnThread([&] {
      in_ = std::make_unique<WaveIn>(k20ms);
      opened_ = in_->Open(FindWaveInDevice(L"default"), &sink_);
      in_->StartCapture();
    });
    ASSERT_TRUE(opened_);
    ASSERT_TRUE(in_->capturing());
  }
  std::vector<int16_t> Received() {
    std::vector<uint8_t> bytes;
    for (const auto& block : sink_.Blocks()) bytes.insert(bytes.end(), block.begin(), block.end());
    return WithoutSilence(bytes);
  }

  TestWorker* worker_ = nullptr;
  std::unique_ptr<WaveIn> in_;
  RecordingSink sink_;
  bool opened_ = false;
};

}  // namespace

TEST_F(CaptureTest, BlocksCarryTheDeviceContentInOrderOnTheWorker) {
  const auto source = Ramp(25 * 320, 1);
  WriteCaptureSource(source);
  OpenAndStart();
  const size_t want = WithoutSilence(source).size();
  EXPECT_TRUE(WaitFor([&] { return Received().size() >= want && sink_.Count() >= 30; },
                      std::to_string(want) + " samples received in at least 30 blocks", [&] {
                        return std::to_string(Received().size()) + " samples in " + std::to_string(sink_.Count()) +
                               " blocks";
                      }));
  worker_->RunOnThread([&] { in_->StopCapture(); });
  EXPECT_EQ(Received(), WithoutSilence(source));
  for (const auto& block : sink_.Blocks()) EXPECT_EQ(block.size(), 320u);
  for (DWORD id : sink_.Threads()) EXPECT_EQ(id, worker_->m_nThreadID);
  EXPECT_TRUE(HasLine(L"[RTP] WaveIn::Open SUCCESS"));
  EXPECT_TRUE(HasLine(L"[RTP] WaveIn::StartCapture True"));
}

TEST_F(CaptureTest, StopHandsOnNoPartialBlockAndStartResumes) {
  const auto source = Ramp(100 * 320, 1);
  WriteCaptureSource(source);
  OpenAndStart();
  ASSERT_TRUE(WaitFor([&] { return sink_.Count() >= 10; }, "ten blocks captured", [&] { return std::to_string(sink_.Count()) + " blocks handed on"; }));
  Sleep(7);  // stop in the middle of a block: any moment must do, so the pause's length does not matter
  worker_->RunOnThread([&] { in_->StopCapture(); });
  worker_->RunOnThread([] {});
  const size_t atStop = sink_.Count();
  // Nothing may come after the stop. The device has been delivering a block every 20 ms (ten seen
  // above), and a stopped one has nothing to send a marker behind: fifteen block times pass.
  Sleep(300);
  worker_->RunOnThread([] {});
  EXPECT_EQ(sink_.Count(), atStop);
  for (const auto& block : sink_.Blocks()) EXPECT_EQ(block.size(), 320u);
  // What arrived is the start of the file, in order.
  const auto before = Received();
  const auto all = WithoutSilence(source);
  ASSERT_LE(before.size(), all.size());
  EXPECT_EQ(before, std::vector<int16_t>(all.begin(), all.begin() + before.size()));

  worker_->RunOnThread([&] { in_->StartCapture(); });
  EXPECT_TRUE(WaitFor([&] { return sink_.Count() >= atStop + 5; }, "five more blocks captured", [&] { return std::to_string(sink_.Count()) + " blocks handed on"; }));
  worker_->RunOnThread([&] { in_->StopCapture(); });
  // Later blocks go on further into the file: every sample after the last one seen.
  const auto after = Received();
  ASSERT_GT(after.size(), before.size());
  for (size_t i = 1; i < after.size(); ++i) ASSERT_GT(after[i], after[i - 1]) << i;
}
