// The test bed's ALSA sound device on its own, natively: byte-exact files both ways, paced by the
// clock, no underrun when the player runs dry.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include "Wait.h"

#include <chrono>
#include <cstring>
#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

// With one channel, 4000 frames at this rate are half a second.
constexpr unsigned kRate = 8000;

class AlsaSoundDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // dir_ is a path prefix, not a directory, and the process id keeps parallel test processes
    // apart. Removing leftovers means capture finds no file unless a test writes one.
    dir_ = ::testing::TempDir() + "kvt-alsa-" + std::to_string(getpid());
    std::remove(Played().c_str());
    std::remove(Source().c_str());
  }
  void TearDown() override {
    if (pcm_) snd_pcm_close(pcm_);
    if (config_) snd_config_delete(config_);
    std::remove(Played().c_str());
    std::remove(Source().c_str());
  }
  std::string Played() const { return dir_ + "-play.raw"; }
  std::string Source() const { return dir_ + "-capture.raw"; }

  // Builds an ALSA configuration in memory that loads the plugin as pcm type kvtfile and defines
  // pcm kvt over the two files at the given speed, then opens it non-blocking. Returns the first
  // negative error from opening or from setting S16_LE, mono, kRate, no resampling and 100 ms
  // latency, else 0. It overwrites config_ and pcm_, so it is called once per test.
  int Open(snd_pcm_stream_t stream, const std::string& speed = "1") {
    const std::string text = "pcm_type.kvtfile { lib \"" KVT_ALSA_PLUGIN "\" }\n"
                             "pcm.kvt { type kvtfile playback \"" + Played() +
                             "\" capture \"" + Source() + "\" speed " + speed + " }\n";
    snd_input_t* input = nullptr;
    EXPECT_EQ(snd_config_top(&config_), 0);
    EXPECT_EQ(snd_input_buffer_open(&input, text.c_str(), static_cast<ssize_t>(text.size())), 0);
    EXPECT_EQ(snd_config_load(config_, input), 0);
    snd_input_close(input);
    const int err = snd_pcm_open_lconf(&pcm_, "kvt", stream, SND_PCM_NONBLOCK, config_);
    if (err < 0) return err;
    return snd_pcm_set_params(pcm_, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                              kRate, 0, 100000);
  }

  // Writes every frame, waiting while the device is full.
  void WriteAll(const std::vector<int16_t>& samples) {
    size_t done = 0;
    while (done < samples.size()) {
      // The device is non-blocking, so a full buffer gives -EAGAIN; the loop sleeps 2 ms and
      // retries the remaining frames.
      const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, samples.data() + done, samples.size() - done);
      if (n == -EAGAIN) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      ASSERT_GT(n, 0) << snd_strerror(static_cast<int>(n));
      done += static_cast<size_t>(n);
      // Starts the stream as soon as data is queued rather than waiting on the start threshold the
      // parameters left, so short writes play too.
      if (snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) {
        ASSERT_EQ(snd_pcm_start(pcm_), 0);
      }
    }
  }

  void WaitUntilPlayed() {
    int error = 0;
    ASSERT_TRUE(kvttest::WaitUntil(
        [&] {
          // A delay of zero means every queued frame has been played. An error also ends the wait
          // and is asserted below.
          snd_pcm_sframes_t delay = 0;
          error = snd_pcm_delay(pcm_, &delay);
          return error != 0 || delay == 0;
        },
        "the device to finish playing"));
    ASSERT_EQ(error, 0) << snd_strerror(error);
  }

  std::vector<int16_t> ReadFrames(size_t count) {
    std::vector<int16_t> samples(count);
    size_t done = 0;
    // Capture is started explicitly before the first read. The vector is zero-filled, so any
    // frames missing after a failed read stay 0.
    EXPECT_EQ(snd_pcm_start(pcm_), 0);
    while (done < count) {
      const snd_pcm_sframes_t n = snd_pcm_readi(pcm_, samples.data() + done, count - done);
      if (n == -EAGAIN) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      EXPECT_GT(n, 0) << snd_strerror(static_cast<int>(n));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return samples;
  }

  static std::vector<int16_t> Ramp(size_t count) {
    std::vector<int16_t> samples(count);
    // Values run from 1 to 30000 and repeat, never 0, so they can't be mistaken for the device's
    // silence padding, and a lost or repeated frame breaks the comparison.
    for (size_t i = 0; i < count; ++i) samples[i] = static_cast<int16_t>(i % 30000 + 1);
    return samples;
  }

  std::vector<int16_t> FileSamples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
  }

  void WriteFile(const std::string& path, const std::vector<int16_t>& samples) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * 2));
  }

  std::string dir_;
  snd_config_t* config_ = nullptr;
  snd_pcm_t* pcm_ = nullptr;
};

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

TEST_F(AlsaSoundDeviceTest, PlaybackAppendsEveryFrameAtTheDeviceRate) {
  ASSERT_EQ(Open(SND_PCM_STREAM_PLAYBACK), 0);
  const auto samples = Ramp(4000);  // half a second
  const auto start = Clock::now();
  WriteAll(samples);
  WaitUntilPlayed();
  // 4000 frames at 8000 Hz take 0.5 s; the 0.45 bound leaves slack for timing while still failing
  // an unpaced device.
  EXPECT_GE(SecondsSince(start), 0.45);
  EXPECT_EQ(FileSamples(Played()), samples);
}

TEST_F(AlsaSoundDeviceTest, PlayerRunningDryWaitsWithoutUnderrun) {
  ASSERT_EQ(Open(SND_PCM_STREAM_PLAYBACK), 0);
  const auto first = Ramp(800);
  WriteAll(first);
  WaitUntilPlayed();
  // Running dry for a while is the case itself: a longer pause on a loaded machine only makes it
  // harder.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // After running dry the stream must still be running rather than in underrun, and the file must
  // hold both writes back to back with no gap.
  EXPECT_EQ(snd_pcm_state(pcm_), SND_PCM_STATE_RUNNING);
  std::vector<int16_t> second(800, -5);
  WriteAll(second);
  WaitUntilPlayed();
  auto expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(FileSamples(Played()), expected);
}

TEST_F(AlsaSoundDeviceTest, CaptureServesTheFileThenSilenceAtTheDeviceRate) {
  const auto source = Ramp(4000);
  WriteFile(Source(), source);
  ASSERT_EQ(Open(SND_PCM_STREAM_CAPTURE), 0);
  const auto start = Clock::now();
  const auto got = ReadFrames(6000);  // three quarters of a second
  // 6000 frames take 0.75 s at the device rate; the first 4000 come from the file and the last
  // 2000 are zeros.
  EXPECT_GE(SecondsSince(start), 0.7);
  EXPECT_EQ(std::vector<int16_t>(got.begin(), got.begin() + 4000), source);
  EXPECT_EQ(std::vector<int16_t>(got.begin() + 4000, got.end()), std::vector<int16_t>(2000, 0));
}

TEST_F(AlsaSoundDeviceTest, CaptureWithoutAFileIsSilence) {
  ASSERT_EQ(Open(SND_PCM_STREAM_CAPTURE), 0);
  // SetUp removed any source file, so capture opens with none there.
  EXPECT_EQ(ReadFrames(400), std::vector<int16_t>(400, 0));
}

TEST_F(AlsaSoundDeviceTest, FasterSpeedIsAccepted) {
  ASSERT_EQ(Open(SND_PCM_STREAM_PLAYBACK, "20"), 0);
  const auto samples = Ramp(8000);  // one second of sound
  const auto start = Clock::now();
  WriteAll(samples);
  WaitUntilPlayed();
  // At speed 20, one second of frames takes 0.05 s.
  EXPECT_GE(SecondsSince(start), 0.04);  // a twentieth, still paced
  EXPECT_EQ(FileSamples(Played()), samples);
}

TEST_F(AlsaSoundDeviceTest, BadSettingsAreRefused) {
  // Either the open or the parameter setting must fail for a speed of 0.
  EXPECT_LT(Open(SND_PCM_STREAM_PLAYBACK, "0"), 0);
}
