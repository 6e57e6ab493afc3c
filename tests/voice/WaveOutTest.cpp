#include "WaveOut.h"

#include <gtest/gtest.h>

#include <set>

#include "FakeWaveDevice.h"
#include "TestWindow.h"
#include "VoiceTestSupport.h"

using namespace kvt::voice;
using namespace kvt::voice::test;

namespace {

const AudioFormat k20ms{8000, 16, 20, 1};
const AudioFormat k40ms{8000, 16, 40, 1};

class WaveOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetFake();
    RecordClientCallbacks();
  }

  // An open output with playback switched on, the calls so far forgotten.
  std::unique_ptr<WaveOut> Playing(int32_t jitterSize, uint32_t jitterDelay,
                                   const AudioFormat& format = k20ms, int32_t ratio = 1) {
    auto out = std::make_unique<WaveOut>(format, jitterSize, ratio, FakeWaveApi());
    EXPECT_TRUE(out->Open(0, 0, jitterDelay));
    out->SwitchPlayback(true);
    Fake().calls.clear();
    Lines().clear();
    return out;
  }

  void WriteBlock(WaveOut& out, int16_t first = 100, size_t bytes = 320) {
    const auto block = Ramp(bytes, first);
    out.Write(block.data(), static_cast<uint32_t>(block.size()));
  }

  void ExpectNoFaults() { EXPECT_TRUE(Fake().faults.empty()) << Fake().faults.front(); }
};

using Calls = std::vector<std::string>;

}  // namespace

TEST_F(WaveOutTest, OpensThePcmFormatWithAnEventCallbackAndPreparesEveryHeader) {
  WaveOut out(k20ms, 10, 1, FakeWaveApi());
  ASSERT_TRUE(out.Open(2, 0x8, 3));
  const WAVEFORMATEX& f = Fake().openedFormat;
  EXPECT_EQ(f.wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(f.nChannels, 1);
  EXPECT_EQ(f.nSamplesPerSec, 8000u);
  EXPECT_EQ(f.wBitsPerSample, 16);
  EXPECT_EQ(f.nBlockAlign, 2);
  EXPECT_EQ(f.nAvgBytesPerSec, 16000u);
  EXPECT_EQ(Fake().openedId, 2u);
  // An event, not a function of the library: a device left open at unload has no code to call.
  EXPECT_EQ(Fake().openFlags, 0x8u | CALLBACK_EVENT);
  EXPECT_EQ(Fake().instance, 0u);
  ExpectNoFaults();
  EXPECT_EQ(Fake().prepareCalls, 100);
  EXPECT_FALSE(Fake().paused);  // opened playing; the switch pauses it
  EXPECT_EQ(out.state(), WaveOut::STATE_STOPPED);
}

TEST_F(WaveOutTest, FailedOpenLeavesEveryWriteSilent) {
  Fake().openResult = MMSYSERR_ALLOCATED;
  WaveOut out(k20ms, 10, 1, FakeWaveApi());
  EXPECT_FALSE(out.Open(0, 0, 0));
  out.SwitchPlayback(true);
  WriteBlock(out);
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(Fake().writeCalls, 0);

  ResetFake();
  Fake().failPrepareAt = 5;
  WaveOut half(k20ms, 10, 1, FakeWaveApi());
  EXPECT_FALSE(half.Open(0, 0, 0));
}

TEST_F(WaveOutTest, WritesBeforePlaybackIsOnAreDropped) {
  WaveOut out(k20ms, 10, 1, FakeWaveApi());
  ASSERT_TRUE(out.Open(0, 0, 0));
  WriteBlock(out);
  EXPECT_EQ(Lines(), std::vector<std::wstring>{L"[RTP] WaveOut STATE_STOPPED"});
  EXPECT_TRUE(Fake().queue.empty());
}

TEST_F(WaveOutTest, SwitchingOffResetsTheDeviceAndDropsLaterBlocks) {
  auto out = Playing(10, 0);
  WriteBlock(*out);
  WriteBlock(*out);
  out->SwitchPlayback(false);
  EXPECT_TRUE(Fake().queue.empty());  // both came back through the reset
  EXPECT_EQ(out->queued(), 0u);
  Lines().clear();
  WriteBlock(*out);
  EXPECT_EQ(Lines(), std::vector<std::wstring>{L"[RTP] WaveOut STATE_STOPPED"});
  EXPECT_TRUE(Fake().queue.empty());
}

TEST_F(WaveOutTest, JitterDelayThreeStartsSoundWithFourBuffersQueued) {
  auto out = Playing(10, 3);
  EXPECT_TRUE(Fake().paused);
  for (int i = 0; i < 3; ++i) WriteBlock(*out, static_cast<int16_t>(100 * (i + 1)));
  EXPECT_EQ(Fake().calls, (Calls{"write", "write", "write"}));
  EXPECT_EQ(out->state(), WaveOut::STATE_BUFFERING);
  EXPECT_TRUE(Fake().paused);

  WriteBlock(*out, 400);
  EXPECT_EQ(Fake().calls, (Calls{"write", "write", "write", "write", "restart"}));
  EXPECT_EQ(out->state(), WaveOut::STATE_PLAYING);
  EXPECT_FALSE(Fake().paused);
  EXPECT_EQ(Fake().queue.size(), 4u);
  EXPECT_EQ(Lines(), (std::vector<std::wstring>{L"[RTP] WaveOut STATE_PLAYING 3",
                                                L"[RTP] waveOutRestart"}));
  // The buffers reach the device in order and whole.
  for (int i = 0; i < 4; ++i) {
    const auto expected = Ramp(320, static_cast<int16_t>(100 * (i + 1)));
    const WAVEHDR* h = Fake().queue[i];
    ASSERT_EQ(h->dwBufferLength, 320u);
    EXPECT_EQ(std::vector<uint8_t>(h->lpData, h->lpData + 320), expected);
  }
  ExpectNoFaults();
}

TEST_F(WaveOutTest, JitterDelayZeroRestartsWithTheFirstBuffer) {
  auto out = Playing(10, 0);
  WriteBlock(*out);
  EXPECT_EQ(Fake().calls, (Calls{"write", "restart"}));
  EXPECT_EQ(out->state(), WaveOut::STATE_PLAYING);
  EXPECT_EQ(Lines().front(), L"[RTP] WaveOut STATE_PLAYING 0");
}

TEST_F(WaveOutTest, RunningDryPausesAndGathersTheDelayAgain) {
  auto out = Playing(10, 1);
  WriteBlock(*out);
  WriteBlock(*out);
  ASSERT_EQ(out->state(), WaveOut::STATE_PLAYING);
  while (Fake().PlayOne()) {
  }
  out->TakeReturned();
  EXPECT_EQ(out->queued(), 0u);
  Fake().calls.clear();
  Lines().clear();

  WriteBlock(*out);
  EXPECT_EQ(Fake().calls, (Calls{"pause", "write"}));
  EXPECT_EQ(out->state(), WaveOut::STATE_BUFFERING);
  EXPECT_EQ(Lines(), (std::vector<std::wstring>{L"[RTP] WaveOut STATE_BUFFERING 0",
                                                L"[RTP] waveOutPause"}));
  WriteBlock(*out);
  EXPECT_EQ(Fake().calls, (Calls{"pause", "write", "write", "restart"}));
  EXPECT_EQ(out->state(), WaveOut::STATE_PLAYING);
}

TEST_F(WaveOutTest, RatioTwoJoinsTwoBlocksAndSkipsBlocksOfTheWrongSize) {
  auto out = Playing(10, 5, k40ms, 2);
  WriteBlock(*out, 1000);
  EXPECT_TRUE(Fake().queue.empty());
  WriteBlock(*out, 2000);
  ASSERT_EQ(Fake().queue.size(), 1u);
  auto expected = Ramp(320, 1000);
  const auto second = Ramp(320, 2000);
  expected.insert(expected.end(), second.begin(), second.end());
  const WAVEHDR* h = Fake().queue.front();
  ASSERT_EQ(h->dwBufferLength, 640u);
  EXPECT_EQ(std::vector<uint8_t>(h->lpData, h->lpData + 640), expected);

  WriteBlock(*out, 3000, 640);
  EXPECT_EQ(Lines().back(),
            L"[RTP] WaveOut Wrong blocksize. Is 640, should have been 640. Block skipped");
  EXPECT_EQ(Fake().queue.size(), 1u);
}

TEST_F(WaveOutTest, WrongBlockSizeKeepsWhatIsStaged) {
  auto out = Playing(10, 5, k40ms, 2);
  WriteBlock(*out, 1000);
  WriteBlock(*out, 5, 100);  // skipped
  WriteBlock(*out, 2000);
  ASSERT_EQ(Fake().queue.size(), 1u);
  const WAVEHDR* h = Fake().queue.front();
  EXPECT_EQ(std::vector<uint8_t>(h->lpData, h->lpData + 320), Ramp(320, 1000));
}

TEST_F(WaveOutTest, JitterSizeSetsHowManyBuffersCirculate) {
  struct Case {
    int32_t jitterSize;
    size_t buffersBeforeOverflow;
  };
  for (const Case c : {Case{0, 0}, Case{3, 3}, Case{100, 100}, Case{150, 100}, Case{-1, 100}}) {
    ResetFake();
    auto out = Playing(c.jitterSize, 1000);
    for (size_t i = 0; i < c.buffersBeforeOverflow; ++i) WriteBlock(*out);
    EXPECT_EQ(Fake().queue.size(), c.buffersBeforeOverflow) << c.jitterSize;
    Fake().calls.clear();
    WriteBlock(*out);
    // No free buffer: the device is emptied and set playing, never closed.
    EXPECT_EQ(Fake().calls, (Calls{"reset", "restart"})) << c.jitterSize;
    EXPECT_EQ(Fake().opens, 1) << c.jitterSize;
    EXPECT_TRUE(Fake().queue.empty());
    ExpectNoFaults();
  }
}

TEST_F(WaveOutTest, FailedPrepareOrWriteGivesTheBufferBackAndTheCountStaysTrue) {
  auto out = Playing(2, 1000);
  Fake().failPrepareAt = Fake().prepareCalls;  // the next prepare
  WriteBlock(*out);
  EXPECT_EQ(Lines(), std::vector<std::wstring>{L"[RTP] #ERR waveOutPrepareHeader 7"});
  EXPECT_EQ(out->queued(), 0u);
  EXPECT_EQ(Fake().calls, Calls{});  // no write of an unprepared buffer

  Fake().failWriteAt = Fake().writeCalls;  // the next write
  Lines().clear();
  WriteBlock(*out);
  EXPECT_EQ(Lines(), std::vector<std::wstring>{L"[RTP] #ERR waveOutWrite 7"});
  EXPECT_EQ(out->queued(), 0u);

  // Both buffers of the rotation are still there.
  WriteBlock(*out);
  WriteBlock(*out);
  EXPECT_EQ(Fake().queue.size(), 2u);
  EXPECT_EQ(out->queued(), 2u);
  EXPECT_EQ(Fake().opens, 1);
  EXPECT_EQ(Statuses(), (std::vector<std::pair<int32_t, int32_t>>{
                            {7, 1}, {7, 0}, {7, 1}, {7, 0}, {7, 1}, {7, 2}}));
  ExpectNoFaults();
}

TEST_F(WaveOutTest, CloseGivesEveryBufferBackAndTheDestructorClosesTheDevice) {
  {
    auto out = Playing(3, 1000);
    for (int i = 0; i < 3; ++i) WriteBlock(*out);
    out->Close();
    EXPECT_FALSE(out->IsOpen());
    EXPECT_EQ(out->queued(), 0u);
    EXPECT_EQ(Fake().calls, (Calls{"write", "write", "write", "reset", "close"}));
    WriteBlock(*out);  // no device: silent
    EXPECT_EQ(Fake().calls.size(), 5u);
    ASSERT_TRUE(out->Open(0, 0, 1000));
    for (int i = 0; i < 3; ++i) WriteBlock(*out);
    EXPECT_EQ(Fake().queue.size(), 3u);
  }
  EXPECT_FALSE(Fake().open);
  EXPECT_TRUE(Fake().queue.empty());
}

// At unload the device cannot be closed: it is reset and left open, and then nothing of the
// library may be left for it to call or wait on: its callback is an event that stays valid,
// and the thread that waited on it has ended.
TEST_F(WaveOutTest, AbandonLeavesTheDeviceOpenWithOnlyALiveEventAndNoThreadOfItsOwn) {
  const std::set<DWORD> threadsBefore = ThreadIdsOfThisProcess();
  auto out = Playing(3, 1000);
  ASSERT_GT(ThreadsStartedSince(threadsBefore), 0u);  // the event thread
  WriteBlock(*out);
  WriteBlock(*out);
  out->Abandon();
  EXPECT_EQ(Fake().calls, (Calls{"write", "write", "reset"}));  // never closed
  EXPECT_TRUE(Fake().open);
  EXPECT_TRUE(Fake().queue.empty());
  EXPECT_FALSE(out->IsOpen());
  EXPECT_TRUE(WaitFor([&] { return ThreadsStartedSince(threadsBefore) == 0; }, "the library's threads to end",
                      [&] { return std::to_string(ThreadsStartedSince(threadsBefore)) + " of its threads still run"; }));
  out.reset();
  // The device may still set its event; it must be an event, and nobody waits on it now.
  const HANDLE event = reinterpret_cast<HANDLE>(Fake().callback);
  ASSERT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(event);  // the library leaves it to the device
  ExpectNoFaults();
}

// The overflow notice goes to the client window; these tests own that title for their run.
class WaveOutOverflowTest : public WaveOutTest {
 protected:
  void SetUp() override {
    WaveOutTest::SetUp();
    ASSERT_EQ(FindWindowW(nullptr, kClientWindowTitle), nullptr);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
  void TearDown() override {
    if (window_) DestroyWindow(window_);
  }
  void MakeClientWindow() {
    window_ = kvttest::MakeWindow(L"KvtWaveOutOverflowTest", DefWindowProcW, kClientWindowTitle);
    ASSERT_NE(window_, nullptr);
  }
  int OverflowNotices(HWND window) {
    int count = 0;
    MSG msg;
    while (PeekMessageW(&msg, window, WM_RTP_OUTPUT_OVERFLOW, WM_RTP_OUTPUT_OVERFLOW, PM_REMOVE)) {
      EXPECT_EQ(msg.wParam, 0u);
      EXPECT_EQ(msg.lParam, 0);
      ++count;
    }
    return count;
  }
  HWND window_ = nullptr;
};

TEST_F(WaveOutOverflowTest, NoFreeBufferRestartsTheDeviceAndTellsTheClientWindow) {
  MakeClientWindow();
  auto out = Playing(3, 1);
  std::set<WAVEHDR*> seen;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 3; ++i) {
      WriteBlock(*out, static_cast<int16_t>(10 * i + 1));
      seen.insert(Fake().queue.back());
    }
    ASSERT_EQ(Fake().queue.size(), 3u);
    Lines().clear();
    Fake().paused = true;  // as a device may be at the overflow: the restart plays it again
    Fake().calls.clear();
    WriteBlock(*out, 999);  // lost with the restart
    EXPECT_EQ(Lines().front(), L"[RTP] WaveOut OVERFLOW 3. No free buffers. Restarting ...");
    EXPECT_EQ(OverflowNotices(window_), 1);
    EXPECT_EQ(Fake().calls, (Calls{"reset", "restart"}));  // emptied and playing, never closed
    EXPECT_TRUE(Fake().queue.empty());
    EXPECT_EQ(out->queued(), 0u);
    EXPECT_FALSE(Fake().paused);
  }
  EXPECT_EQ(seen.size(), 3u);  // the same three buffers, none lost, none doubled
  EXPECT_EQ(Fake().opens, 1);
  ExpectNoFaults();

  // After a restart while playing, the next buffer pauses the device and buffering starts over.
  Fake().calls.clear();
  WriteBlock(*out);
  EXPECT_EQ(Fake().calls, (Calls{"pause", "write"}));
}

TEST_F(WaveOutOverflowTest, WithoutAClientWindowNothingIsPosted) {
  auto out = Playing(0, 1);
  Fake().calls.clear();
  WriteBlock(*out);
  EXPECT_EQ(Fake().calls, (Calls{"reset", "restart"}));
  EXPECT_EQ(OverflowNotices(nullptr), 0);
  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));  // thread queue
}
