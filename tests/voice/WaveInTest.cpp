/*
 * Tests the capture object WaveIn against a fake wave device and the wave device lookups. As in
 * the session, each WaveIn is made, opened, driven and destroyed on a TestWorker thread. The
 * device's returns come from the test's own thread through Fake().FillOne, and those returns are
 * turned into notices that the worker serves. RecordingSink then shows which blocks were handed on
 * and on which thread. ResetFake must run before each object is made, because the fake's queue,
 * failure points and call log carry over from one case to the next.
 */
#include "WaveIn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "FakeWaveDevice.h"
#include "TestWorker.h"
#include "VoiceTestSupport.h"
#include "Wait.h"

using namespace kvt::voice;
using namespace kvt::voice::test;

namespace {

// With 8000 Hz, 16-bit mono samples, a 20 ms block is 8000 × 2 × 0.020 = 320 bytes, as the open
// test expects.
const AudioFormat k20ms{8000, 16, 20, 1};

class WaveInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetFake();
    RecordClientCallbacks();
    worker_ = TestWorker::Start();
    ASSERT_NE(worker_, nullptr);
  }
  void TearDown() override {
    // The object is destroyed on the worker it was made on, and before the worker itself is
    // deleted.
    if (in_) worker_->RunOnThread([&] { in_.reset(); });
    delete worker_;
  }

  // A capture object made and opened on the worker, as the session does.
  void MakeOpen(const AudioFormat& format = k20ms) {
    // opened_ and in_ are read as soon as RunOnThread returns, and every test here relies on that.
    worker_->RunOnThread([&] {
      in_ = std::make_unique<WaveIn>(format, FakeWaveApi());
      opened_ = in_->Open(0, &sink_);
    });
  }
  void OnWorker(const std::function<void()>& work) { worker_->RunOnThread(work); }
  // Holds the worker inside a task of its own while `meanwhile` runs on this thread, then lets it
  // go; `atRelease` runs on the worker as that task ends. Fails when the worker never got there.
  ::testing::AssertionResult WhileWorkerHeld(const std::function<void()>& meanwhile,
                                             const std::function<void()>& atRelease = [] {}) {
    HANDLE holding = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The hold runs from a thread of its own because OnWorker does not return until the task ends.
    // The task waits for `release`, which only this thread sets, so calling OnWorker directly
    // would never return.
    std::thread holder([&] {
      OnWorker([&] {
        SetEvent(holding);
        WaitForSingleObject(release, INFINITE);
        atRelease();
      });
    });
    const bool held =
        WaitForSingleObject(holding, static_cast<DWORD>(kvttest::HANG_BOUND.count())) == WAIT_OBJECT_0;
    // If the worker was never reached, `meanwhile` is skipped, but `release` is still set so that
    // a late task can end and the join returns.
    if (held) meanwhile();
    SetEvent(release);
    holder.join();
    CloseHandle(release);
    CloseHandle(holding);
    if (!held) return ::testing::AssertionFailure() << "the worker was never held";
    return ::testing::AssertionSuccess();
  }

  TestWorker* worker_ = nullptr;
  std::unique_ptr<WaveIn> in_;
  RecordingSink sink_;
  bool opened_ = false;
};

}  // namespace

TEST_F(WaveInTest, OpenQueuesAHundredBlocksOfTheFormatWithoutRecording) {
  // 30 ms at the same rate gives 8000 × 2 × 0.030 = 480 bytes per block.
  for (const auto& [ms, bytes] : {std::pair{20u, 320u}, std::pair{30u, 480u}}) {
    ResetFake();
    Lines().clear();
    MakeOpen({8000, 16, ms, 1});
    ASSERT_TRUE(opened_);
    EXPECT_EQ(Lines(), std::vector<std::wstring>{L"[RTP] WaveIn::Open SUCCESS"});
    ASSERT_EQ(Fake().queue.size(), 100u);
    for (size_t i = 0; i < 100; ++i) {
      EXPECT_EQ(Fake().queue[i]->dwBufferLength, bytes);
      // All 100 headers are slices of one contiguous buffer, with header i at offset i × bytes.
      EXPECT_EQ(Fake().queue[i]->lpData, Fake().queue[0]->lpData + i * bytes);  // one buffer
    }
    EXPECT_FALSE(Fake().started);
    EXPECT_EQ(Fake().openedFormat.nAvgBytesPerSec, 16000u);
    EXPECT_EQ(Fake().openFlags, static_cast<DWORD>(CALLBACK_EVENT));
    // The streamed message is only evaluated when the expectation fails, so front() is never
    // called on an empty list.
    EXPECT_TRUE(Fake().faults.empty()) << Fake().faults.front();
    // The object is released on the worker before the next pass resets the fake.
    OnWorker([&] { in_.reset(); });
  }
}

TEST_F(WaveInTest, OpenFailuresAreLoggedWithTheirCodes) {
  struct Case {
    MMRESULT openResult;
    int failPrepareAt;
    int failAddAt;
    std::wstring line;
  };
  // The first case fails the open itself. The second fails preparing the header at index 3, and
  // the third fails the first add, index 0. Each case must log exactly its one line and leave
  // opened_ false.
  for (const Case& c : {Case{MMSYSERR_ALLOCATED, -1, -1, L"[RTP] waveInOpen failed 4"},
                        Case{0, 3, -1, L"[RTP] waveInPrepareHeader failed 3 7"},
                        Case{0, -1, 0, L"[RTP] waveInAddBuffer failed 0 7"}}) {
    ResetFake();
    Lines().clear();
    Fake().openResult = c.openResult;
    Fake().failPrepareAt = c.failPrepareAt;
    // The fake's add-buffer failure point is its write counter, failWriteAt.
    Fake().failWriteAt = c.failAddAt;
    MakeOpen();
    EXPECT_FALSE(opened_);
    EXPECT_EQ(Lines(), std::vector<std::wstring>{c.line});
    OnWorker([&] { in_.reset(); });
  }
}

TEST_F(WaveInTest, BlocksFilledBeforeTheWorkerRunsAreHandedOnInOrderOnTheWorker) {
  MakeOpen();
  OnWorker([&] { in_->StartCapture(); });
  EXPECT_EQ(Lines().back(), L"[RTP] WaveIn::StartCapture True");

  // Hold the worker while the device returns two blocks on another thread.
  bool filled = false;
  // Both fills happen while the worker is busy, so both notices are queued before it serves either
  // one.
  ASSERT_TRUE(WhileWorkerHeld([&] { filled = Fake().FillOne(Ramp(320, 1)) && Fake().FillOne(Ramp(320, 1001)); }));
  ASSERT_TRUE(filled);

  ASSERT_TRUE(WaitFor([&] { return sink_.Count() == 2; }, "two blocks handed on", [&] { return std::to_string(sink_.Count()) + " blocks handed on"; }));
  OnWorker([] {});  // both notices have been served: the second found nothing left
  EXPECT_EQ(sink_.Blocks(), (std::vector<std::vector<uint8_t>>{Ramp(320, 1), Ramp(320, 1001)}));
  // Each hand-over runs on the worker, never on the thread that filled the block.
  for (DWORD id : sink_.Threads()) EXPECT_EQ(id, worker_->m_nThreadID);
  // After handing a block on, the object gives the buffer back to the device, so the queue returns
  // to its full 100.
  EXPECT_TRUE(WaitFor(
      [&] {
        std::lock_guard<std::mutex> hold(Fake().lock);
        return Fake().queue.size() == 100;
      },
      "both blocks back in the device: 100 buffers queued", [&] {
    std::lock_guard<std::mutex> hold(Fake().lock);
    return std::to_string(Fake().queue.size()) + " buffers in the device";
  }));
  for (const auto& line : Lines()) EXPECT_EQ(line.find(L"failed"), std::wstring::npos) << line;
}

// The block is handed on (and the client perhaps called) without the lock that taking the
// device's returns needs: a hand-over that blocks never holds up the device's returns.
TEST_F(WaveInTest, AHandOverThatBlocksDoesNotHoldUpTheDevicesReturns) {
  struct BlockingSink : IWaveInCallback {
    HANDLE inside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~BlockingSink() {
      CloseHandle(inside);
      CloseHandle(release);
    }
    void OnData(WAVEHDR*) override {
      SetEvent(inside);
      WaitForSingleObject(release, INFINITE);
    }
  } blocking;
  // BlockingSink parks the worker inside OnData until `release` is set, which models a client call
  // that blocks.
  OnWorker([&] {
    in_ = std::make_unique<WaveIn>(k20ms, FakeWaveApi());
    opened_ = in_->Open(0, &blocking);
    in_->StartCapture();
  });
  ASSERT_TRUE(opened_);
  ASSERT_TRUE(Fake().FillOne(Ramp(320, 1)));
  ASSERT_EQ(WaitForSingleObject(blocking.inside, static_cast<DWORD>(kvttest::HANG_BOUND.count())), WAIT_OBJECT_0);
  std::atomic<bool> returned{false};
  std::thread device([&] {
    Fake().FillOne(Ramp(320, 2));
    // The second return is taken from this thread while the worker is still inside the first
    // hand-over. If taking the return waited on a lock held during that hand-over, `returned`
    // would stay false.
    in_->TakeReturned();
    returned = true;
  });
  // The wait is bounded, and `release` is set whatever it shows, so a failure cannot leave the
  // worker stuck for TearDown.
  const bool secondReturned = kvttest::WaitUntil([&] { return returned.load(); }, "the device's second return");
  SetEvent(blocking.release);
  device.join();
  EXPECT_TRUE(secondReturned);
  OnWorker([&] { in_.reset(); });
}

TEST_F(WaveInTest, StopReturnsThePartialBlockWithoutHandingItOn) {
  MakeOpen();
  OnWorker([&] { in_->StartCapture(); });
  ASSERT_TRUE(Fake().FillOne(Ramp(320, 1)));
  ASSERT_TRUE(WaitFor([&] { return sink_.Count() == 1; }, "one block handed on", [&] { return std::to_string(sink_.Count()) + " blocks handed on"; }));

  // The fake returns this 100-byte block when capture stops.
  Fake().partial = Ramp(100, 500);
  OnWorker([&] { in_->StopCapture(); });
  EXPECT_EQ(Lines().back(), L"[RTP] WaveIn::StopCapture");
  OnWorker([] {});  // the notice of the partial block has been served
  EXPECT_EQ(sink_.Count(), 1u);
  EXPECT_EQ(Fake().queue.size(), 100u);  // requeued all the same

  OnWorker([&] { in_->StartCapture(); });
  ASSERT_TRUE(Fake().FillOne(Ramp(320, 2000)));
  ASSERT_TRUE(WaitFor([&] { return sink_.Count() == 2; }, "the partial block handed on as the second", [&] { return std::to_string(sink_.Count()) + " blocks handed on"; }));
  // The block handed on second is the full ramp from 2000, not the 100-byte partial block.
  EXPECT_EQ(sink_.Blocks().back(), Ramp(320, 2000));
}

TEST_F(WaveInTest, StartWithoutDeviceOrRefusedStartSaysFalse) {
  // First case: the open fails, so start reports False and stop still logs its line.
  Fake().openResult = MMSYSERR_BADDEVICEID;
  MakeOpen();
  Lines().clear();
  OnWorker([&] { in_->StartCapture(); });
  OnWorker([&] { in_->StopCapture(); });
  EXPECT_EQ(Lines(), (std::vector<std::wstring>{L"[RTP] WaveIn::StartCapture False",
                                                L"[RTP] WaveIn::StopCapture"}));
  OnWorker([&] { in_.reset(); });

  ResetFake();
  // Second case: the open succeeds but the device refuses to start, so capturing() stays false.
  Fake().startResult = MMSYSERR_ERROR;
  MakeOpen();
  OnWorker([&] { in_->StartCapture(); });
  EXPECT_EQ(Lines().back(), L"[RTP] WaveIn::StartCapture False");
  EXPECT_FALSE(in_->capturing());
  // The fake is forced to deliver anyway. The block must still be given back to the device, but it
  // must not reach the sink.
  Fake().started = true;  // the device delivers anyway: not handed on
  ASSERT_TRUE(Fake().FillOne(Ramp(320, 1)));
  ASSERT_TRUE(WaitFor(
      [&] {
        std::lock_guard<std::mutex> hold(Fake().lock);
        return Fake().queue.size() == 100;
      },
      "the block handled: given back to the device, 100 buffers queued", [&] {
    std::lock_guard<std::mutex> hold(Fake().lock);
    return std::to_string(Fake().queue.size()) + " buffers in the device";
  }));
  EXPECT_EQ(sink_.Count(), 0u);
}

// Whether a block holds a whole sample is the receiver's matter: every filled block goes on.
TEST_F(WaveInTest, BlocksTooShortToHoldASampleAreHandedOnAsFilled) {
  MakeOpen();
  OnWorker([&] { in_->StartCapture(); });
  // An empty block, a one-byte block and a single sample are each passed through unchanged.
  ASSERT_TRUE(Fake().FillOne({}));
  ASSERT_TRUE(Fake().FillOne({0x12}));
  ASSERT_TRUE(Fake().FillOne(Ramp(2, 77)));
  ASSERT_TRUE(WaitFor([&] { return sink_.Count() == 3; }, "three blocks handed on", [&] { return std::to_string(sink_.Count()) + " blocks handed on"; }));
  EXPECT_EQ(sink_.Blocks(),
            (std::vector<std::vector<uint8_t>>{{}, {0x12}, Ramp(2, 77)}));
}

TEST_F(WaveInTest, AFailedRequeueIsLoggedOnlyWhenItWasTheLastOfTheCall) {
  MakeOpen();
  OnWorker([&] { in_->StartCapture(); });
  Lines().clear();
  // Setting the failure point to the current write count makes the very next add fail, which is
  // the requeue after this block.
  Fake().failWriteAt = Fake().writeCalls;  // the next requeue fails
  ASSERT_TRUE(Fake().FillOne(Ramp(320, 1)));
  ASSERT_TRUE(WaitFor([&] { return HasLine(L"[RTP] WaweIn::notify failed to add buffer 7 (hWave=20817)"); },
                      "the line \"[RTP] WaweIn::notify failed to add buffer 7 (hWave=20817)\""));
  // The block is still handed on even though giving it back failed.
  EXPECT_EQ(sink_.Count(), 1u);

  // Nothing queued: notify hands nothing back and says nothing.
  Lines().clear();
  OnWorker([&] { in_->notify(); });
  EXPECT_TRUE(Lines().empty());
}

TEST_F(WaveInTest, NoticesForARecordNoLongerRegisteredAreIgnored) {
  MakeOpen();
  OnWorker([&] { in_->StartCapture(); });
  // Hold the worker so the notice is still queued when the object goes away.
  bool filled = false;
  // The worker is released into `in_.reset()`, so the queued notice is served after the object has
  // gone.
  ASSERT_TRUE(WhileWorkerHeld([&] { filled = Fake().FillOne(Ramp(320, 1)); }, [&] { in_.reset(); }));
  ASSERT_TRUE(filled);
  OnWorker([] {});
  EXPECT_EQ(sink_.Count(), 0u);
  // Destroying the object closed the device and took back every queued buffer.
  EXPECT_FALSE(Fake().open);
  EXPECT_TRUE(Fake().queue.empty());
}

// At unload the device is reset and left open, with nothing of the library left for it: its
// callback is an event that stays valid, and the thread that waited on it has ended.
TEST_F(WaveInTest, AbandonLeavesTheDeviceOpenWithOnlyALiveEventAndNoThreadOfItsOwn) {
  const std::set<DWORD> threadsBefore = ThreadIdsOfThisProcess();
  MakeOpen();
  ASSERT_TRUE(opened_);
  // Opening starts at least one thread of the object's own.
  ASSERT_GT(ThreadsStartedSince(threadsBefore), 0u);  // the event thread
  OnWorker([&] { in_->StartCapture(); });
  Fake().calls.clear();
  OnWorker([&] {
    in_->Abandon();
    in_.reset();
  });
  // Abandon followed by destruction makes only the reset call, and the device is never closed.
  EXPECT_EQ(Fake().calls, std::vector<std::string>{"reset"});  // never closed
  EXPECT_TRUE(Fake().open);
  EXPECT_TRUE(WaitFor([&] { return ThreadsStartedSince(threadsBefore) == 0; }, "the library's threads to end",
                      [&] { return std::to_string(ThreadsStartedSince(threadsBefore)) + " of its threads still run"; }));
  // The fake keeps the callback it was opened with, which is the event handle given for
  // CALLBACK_EVENT.
  const HANDLE event = reinterpret_cast<HANDLE>(Fake().callback);
  ASSERT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  // The test closes the event itself, since the object left it open.
  CloseHandle(event);  // the library leaves it to the device
  EXPECT_EQ(sink_.Count(), 0u);
}

TEST(WaveDeviceLookup, CaptureNamesMatchBySubstringWithLetterCase) {
  ResetFake();
  // The entry flagged true cannot be read. "USB" therefore skips index 0 and matches "USB Audio"
  // at 2, and an empty or null name takes the first readable device, index 1. Matching is
  // case-sensitive, so "usb" fails, and an empty list fails for any name.
  Fake().inDevices = {{L"Broken USB", true}, {L"Line In"}, {L"USB Audio"}, {L"USB Audio 2"}};
  const WaveApi& api = FakeWaveApi();
  EXPECT_EQ(FindWaveInDevice(L"USB", api), 2u);  // the unreadable one is skipped
  EXPECT_EQ(FindWaveInDevice(L"Audio 2", api), 3u);
  EXPECT_EQ(FindWaveInDevice(L"", api), 1u);
  EXPECT_EQ(FindWaveInDevice(nullptr, api), 1u);
  EXPECT_THROW(FindWaveInDevice(L"usb", api), InvalidAudioDevice);
  EXPECT_THROW(FindWaveInDevice(L"Microphone", api), InvalidAudioDevice);
  Fake().inDevices.clear();
  EXPECT_THROW(FindWaveInDevice(L"", api), InvalidAudioDevice);
}

TEST(WaveDeviceLookup, SpeakerNamesMatchExactly) {
  ResetFake();
  // Index 0 cannot be read, so "Speakers" resolves to index 2. A prefix, a different case, a
  // trailing space, an empty name and null all fail.
  Fake().outDevices = {{L"Speakers", true}, {L"Headset"}, {L"Speakers"}};
  const WaveApi& api = FakeWaveApi();
  EXPECT_EQ(FindWaveOutDevice(L"Speakers", api), 2u);
  EXPECT_EQ(FindWaveOutDevice(L"Headset", api), 1u);
  for (const wchar_t* name : {L"Speaker", L"speakers", L"Headset ", L"", L"Speakers2"}) {
    EXPECT_THROW(FindWaveOutDevice(name, api), InvalidAudioDevice) << name;
  }
  EXPECT_THROW(FindWaveOutDevice(nullptr, api), InvalidAudioDevice);
  Fake().outDevices.clear();
  EXPECT_THROW(FindWaveOutDevice(L"Headset", api), InvalidAudioDevice);
}
