// The shipped KVTRTP.dll end to end under Wine: loaded by name, opened against a box on the far
// side of a veth pair (box_relay.py), with the test bed's sound files as microphone and speaker.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <mmsystem.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "AlawCodec.h"
#include "ClientRegistry.h"
#include "RtpLibraryTest.h"
#include "SoundFiles.h"
#include "TestWindow.h"
#include "VoiceConstants.h"
#include "Wait.h"

using namespace kvt::voice;
using namespace kvt::voice::test;
using namespace kvttest;

namespace {

// The status callback takes this long for unsupported payloads: the slow handling that the
// library reports. Only a lower bound matters, so a loaded machine cannot change the outcome.
DWORD slowStatusMs = 0;

void SlowOnUnsupported(int32_t code, int32_t) {
  if (code == RTP_STATUS_UNSUPPORTED_PAYLOAD && slowStatusMs) Sleep(slowStatusMs);
}

// The client window's messages from the library.
std::vector<MSG> windowMessages;

LRESULT CALLBACK ClientProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_RTP_RX_SLOW || message == WM_RTP_OUTPUT_OVERFLOW) {
    windowMessages.push_back(MSG{window, message, wParam, lParam, 0, {}});
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// Capture samples that never code to the A-law of silence (|s| >= 8): `count` samples
// counting up from `first`.
std::vector<int16_t> LoudRamp(size_t count, int16_t first) {
  std::vector<int16_t> s(count);
  for (size_t i = 0; i < count; ++i) s[i] = static_cast<int16_t>(first + static_cast<int>(i));
  return s;
}

std::vector<uint8_t> Bytes(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> b(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    b[2 * i] = static_cast<uint8_t>(samples[i] & 0xFF);
    b[2 * i + 1] = static_cast<uint8_t>((samples[i] >> 8) & 0xFF);
  }
  return b;
}

uint16_t Seq(const std::vector<uint8_t>& d) { return static_cast<uint16_t>(d[2] << 8 | d[3]); }
uint32_t Stamp(const std::vector<uint8_t>& d) {
  return uint32_t{d[4]} << 24 | uint32_t{d[5]} << 16 | uint32_t{d[6]} << 8 | d[7];
}

class KvtRtp : public RtpLibraryTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RtpLibraryTest::SetUp());
    slowStatusMs = 0;
    OnStatus(SlowOnUnsupported);
    windowMessages.clear();
    window_ = kvttest::MakeWindow(L"KvtRtpTestClient", ClientProc, kClientWindowTitle);
    ASSERT_NE(window_, nullptr);
    ASSERT_NO_FATAL_FAILURE(Load());
  }

  void TearDown() override {
    ReleasePlayback();  // a failed test must not leave the device held for the next
    RtpLibraryTest::TearDown();
    if (window_) DestroyWindow(window_);
  }

  // One datagram relayed from the box, within `ms`; the window's messages are pumped meanwhile.
  bool Receive(std::vector<uint8_t>& datagram, DWORD ms) {
    const ULONGLONG end = GetTickCount64() + ms;
    std::string d;
    for (;;) {
      Pump();
      if (relay_.Receive(d, 10)) {
        datagram.assign(d.begin(), d.end());
        return true;
      }
      if (GetTickCount64() >= end) return false;
    }
  }

  // Everything the library sends to the box during `ms` (a pause that is part of the test: it
  // lets a session run for a while at a varying point).
  std::vector<std::vector<uint8_t>> Collect(DWORD ms) {
    std::vector<std::vector<uint8_t>> all;
    const ULONGLONG end = GetTickCount64() + ms;
    std::vector<uint8_t> d;
    while (GetTickCount64() < end) {
      if (Receive(d, 50)) all.push_back(d);
    }
    return all;
  }

  // What the library sends, until `enough` holds for all of it so far.
  std::vector<std::vector<uint8_t>> CollectUntil(
      const std::function<bool(const std::vector<std::vector<uint8_t>>&)>& enough,
      const std::string& what) {
    std::vector<std::vector<uint8_t>> all;
    std::vector<uint8_t> d;
    EXPECT_TRUE(kvttest::WaitUntil(
        [&] {
          if (Receive(d, 10)) all.push_back(d);
          return enough(all);
        },
        what));
    return all;
  }
  std::vector<std::vector<uint8_t>> CollectSome() {
    return CollectUntil([](const auto& all) { return !all.empty(); }, "a datagram from the library");
  }

  // A marker sent to the box's address travels the route of the library's datagrams, and the box
  // passes it on behind them. Returns what came before it; fails the test if it never came.
  std::vector<std::vector<uint8_t>> UntilMarker() {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in box{};
    box.sin_family = AF_INET;
    box.sin_port = htons(kAudioPort);
    box.sin_addr.s_addr = inet_addr(kvttest::kBoxAddress);
    const std::string marker = "kvt-drain-marker";
    sendto(s, marker.data(), static_cast<int>(marker.size()), 0, reinterpret_cast<sockaddr*>(&box), sizeof box);
    closesocket(s);
    std::vector<std::vector<uint8_t>> before;
    std::vector<uint8_t> d;
    const ULONGLONG end = GetTickCount64() + HANG_MS;  // only a broken box takes this long
    while (GetTickCount64() < end) {
      if (!Receive(d, 100)) continue;
      if (std::string(d.begin(), d.end()) == marker) return before;
      before.push_back(d);
    }
    ADD_FAILURE() << "the box passed no marker on";
    return before;
  }

  // A datagram too short for an RTP header, sent along the box's audio: the library logs it once
  // it has handled everything the box sent before it.
  ::testing::AssertionResult LibraryHasHandledTheBoxsDatagrams() {
    const std::wstring line = L"[RTP] RtpSocket not an RTP header";
    const int before = CountLine(line);
    relay_.Send("mark");
    return kvttest::WaitUntil(
        [&] {
          Pump();
          return CountLine(line) > before;
        },
        "the library's line for the marker datagram");
  }

  // The samples played, once the device has played on for four more blocks: whatever the library
  // had handed it before the call is in the file by then (a dry device plays silence).
  std::vector<int16_t> PlayedOnceTheDeviceRanOn() {
    const size_t start = ReadPlayed().size();
    EXPECT_TRUE(kvttest::WaitUntil([&] { return ReadPlayed().size() >= start + 4 * 320; },
                                   "the device to play four more blocks"));
    return WithoutSilence(ReadPlayed());
  }

  ::testing::AssertionResult WaitPlayed(size_t samples) {
    return kvttest::WaitUntil([&] { return WithoutSilence(ReadPlayed()).size() >= samples; },
                              std::to_string(samples) + " samples of sound played");
  }

  // The worker has switched playback on for the new session: audio from the box is played now.
  ::testing::AssertionResult WaitPlaybackOn() {
    return kvttest::WaitUntil(
        [&] {
          Pump();
          return CountStatus(RTP_STATUS_RX_ALIVE) > 0;
        },
        "the session's first RX_ALIVE status");
  }

  // One RTP datagram from the box: header, sub-header, audio.
  void BoxSends(uint16_t seq, uint8_t pt, const std::vector<uint8_t>& audio) {
    std::vector<uint8_t> d{0x80, pt, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                           0, 0, 0, 0, 1, 2, 3, 4, 0x00, 0x80,
                           static_cast<uint8_t>(audio.size()), static_cast<uint8_t>(audio.size() >> 8)};
    d.insert(d.end(), audio.begin(), audio.end());
    relay_.Send(std::string(d.begin(), d.end()));
  }

  void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }

  bool WindowHas(UINT message) {
    Pump();
    return std::any_of(windowMessages.begin(), windowMessages.end(),
                       [&](const MSG& m) { return m.message == message; });
  }

  HWND window_ = nullptr;
};

// A-law frames of 160 bytes whose decoded samples are never zero; frame k differs from k+1.
std::vector<uint8_t> Frame(int k) {
  std::vector<uint8_t> f(160);
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>((k * 37 + i * 11) & 0xFF);
  return f;
}

}  // namespace

TEST_F(KvtRtp, MicrophoneAudioReachesTheBoxAsAlawRtpByteForByte) {
  kvttest::ClientRegistry registry;
  ASSERT_TRUE(registry.Dword("SoundOn", 1));
  const auto source = LoudRamp(40 * 160, 1000);
  WriteCaptureSource(Bytes(source));
  EXPECT_EQ(Open(), 0);
  EXPECT_TRUE(isOpen_());
  // Until the whole source has been sent: the device's silence (0xD5) around it is no sound.
  const auto datagrams = CollectUntil(
      [&](const std::vector<std::vector<uint8_t>>& all) {
        size_t sound = 0;
        for (const auto& d : all)
          for (size_t k = 16; k < d.size(); ++k) sound += d[k] != 0xD5;
        return sound >= source.size() && all.size() >= 40;
      },
      "the whole capture source sent");
  close_();
  RemoveCaptureSource();

  ASSERT_GE(datagrams.size(), 40u);
  std::vector<uint8_t> audio;
  for (size_t i = 0; i < datagrams.size(); ++i) {
    const auto& d = datagrams[i];
    ASSERT_EQ(d.size(), 12u + 4u + 160u) << i;
    EXPECT_EQ(d[0], 0x80);
    EXPECT_EQ(d[1], PT_ALAW);
    EXPECT_EQ(Seq(d), i + 1);
    if (i > 0) {
      EXPECT_EQ(Stamp(d) - Stamp(datagrams[i - 1]), 164u);
      EXPECT_TRUE(std::equal(d.begin() + 8, d.begin() + 12, datagrams[0].begin() + 8));
    }
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 12, d.begin() + 16),
              (std::vector<uint8_t>{0x00, 0x82, 0xA0, 0x00}));
    for (size_t k = 16; k < d.size(); ++k) {
      if (d[k] != 0xD5) audio.push_back(d[k]);  // the device's silence
    }
  }
  EXPECT_EQ(audio, AlawEncode(source));
  EXPECT_TRUE(HasLineStarting(L"[RTP] Sound = ON"));
  EXPECT_TRUE(HasLineStarting(L"[RTP] IP=198.51.100.2, port=5004, packetsizeSpk=20"));
  const auto statuses = StatusesSoFar();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), (StatusReport{RTP_STATUS_OPENED, 0}));
}

TEST_F(KvtRtp, BoxAudioIsPlayedByteForByteAndPushToTalkDropsIt) {
  ClearPlayed();
  RemoveCaptureSource();
  ASSERT_EQ(Open(2, 100), 0);
  ASSERT_TRUE(WaitPlaybackOn());
  // Held until the library has queued all of it: a device that ran dry between two late
  // frames would pause the output for a new jitter delay that the last frames never fill.
  HoldPlayback();
  std::vector<int16_t> expected;
  for (int k = 0; k < 32; ++k) {
    BoxSends(static_cast<uint16_t>(1000 + k), PT_ALAW, Frame(k));
    if (k < 30) {  // the last two stay in the jitter buffer
      const auto decoded = AlawDecode(Frame(k).data(), 160);
      expected.insert(expected.end(), decoded.begin(), decoded.end());
    }
    Sleep(2);  // paces the box like a real one; the outcome does not hang on it
  }
  auto playedSamples = [] { return WithoutSilence(ReadPlayed()); };
  ASSERT_TRUE(LibraryHasHandledTheBoxsDatagrams());
  ReleasePlayback();
  ASSERT_TRUE(WaitPlayed(expected.size()));
  EXPECT_EQ(PlayedOnceTheDeviceRanOn(), expected);
  // The level of the last frame played, of its first half: those 80 codes of Frame(29) decode to
  // samples (-10496, -13056, -296, ...) whose squares sum to 8,248,248,896, a mean square of
  // 103,103,111.2, so 1 - 20 * log10(103103111.2) / 100.
  EXPECT_FLOAT_EQ(speakerVolume_(), -0.6026544f);
  EXPECT_GE(CountStatus(RTP_STATUS_RX_ALIVE), 1);
  EXPECT_GE(CountStatus(RTP_STATUS_OUTPUT_LEVEL), 1);

  // Push-to-talk: the box's audio is dropped and the buffer emptied.
  setPtt_(true);
  ASSERT_TRUE(kvttest::WaitUntil([&] { return CountLine(L"[RTP] RTPCNTRL_PTT_ACTIVATED") == 1; },
                                 "the worker's push-to-talk line"));
  // A running device that is dry plays silence: count only sound.
  const size_t before = playedSamples().size();
  for (int k = 32; k < 52; ++k) BoxSends(static_cast<uint16_t>(1000 + k), PT_ALAW, Frame(k));
  ASSERT_TRUE(LibraryHasHandledTheBoxsDatagrams());
  EXPECT_EQ(PlayedOnceTheDeviceRanOn().size(), before);
  setPtt_(false);
  ASSERT_TRUE(kvttest::WaitUntil([&] { return CountLine(L"[RTP] RTPCNTRL_PTT_DEACTIVATED") == 1; },
                                 "the worker's end-of-push-to-talk line"));
  HoldPlayback();
  for (int k = 52; k < 62; ++k) BoxSends(static_cast<uint16_t>(1000 + k), PT_ALAW, Frame(k));
  ASSERT_TRUE(LibraryHasHandledTheBoxsDatagrams());
  ReleasePlayback();
  ASSERT_TRUE(WaitPlayed(before + 8 * 160));
  EXPECT_EQ(PlayedOnceTheDeviceRanOn().size(), before + 8 * 160);  // two of the ten stay held
}

// The box's frames out of order, twice, too late and as linear audio: what the speaker plays is
// the frames in sequence order, each once, with the linear ones as their own samples.
TEST_F(KvtRtp, ReorderedDuplicateTooOldAndLinearFramesPlayInSequenceOrder) {
  ClearPlayed();
  RemoveCaptureSource();
  ASSERT_EQ(Open(2, 100), 0);
  // Playback is on once its switch has reported that audio may arrive.
  ASSERT_TRUE(WaitPlaybackOn());

  auto linear = [](int k) { return LoudRamp(160, static_cast<int16_t>(3000 + 400 * k)); };
  struct Send {
    uint16_t seq;
    int frame;  // A-law Frame(frame), or linear(frame - 100) from 100 on
  };
  // With a delay of 2, each arrival beyond the second held plays the front.
  HoldPlayback();  // until all is queued, as above
  const Send sends[] = {
      {2000, 0}, {2002, 2}, {2001, 1},  // reordered
      {2001, 1},                        // duplicate of a held one
      {2003, 3}, {2004, 4}, {2005, 5},  // 2000 to 2003 have played
      {2001, 1},                        // too old: 2003 was played last and 2004, 2005 are held
      {2006, 106}, {2007, 107}, {2008, 108}, {2009, 109},
  };
  for (const Send& send : sends) {
    if (send.frame < 100) {
      BoxSends(send.seq, PT_ALAW, Frame(send.frame));
    } else {
      BoxSends(send.seq, PT_LINEAR16, Bytes(linear(send.frame - 100)));
    }
    Sleep(2);  // paces the box like a real one; the order is the relay's and does not hang on it
  }
  std::vector<int16_t> expected;
  for (int k = 0; k < 6; ++k) {
    const auto decoded = AlawDecode(Frame(k).data(), 160);
    expected.insert(expected.end(), decoded.begin(), decoded.end());
  }
  for (int k = 6; k < 8; ++k) {  // 2008 and 2009 stay held
    const auto samples = linear(k);
    expected.insert(expected.end(), samples.begin(), samples.end());
  }
  ASSERT_TRUE(LibraryHasHandledTheBoxsDatagrams());
  ReleasePlayback();
  ASSERT_TRUE(WaitPlayed(expected.size()));
  EXPECT_EQ(PlayedOnceTheDeviceRanOn(), expected);  // and nothing more
  EXPECT_EQ(CountLine(L"[RTP] Duplicate packet"), 1);
  EXPECT_EQ(CountLine(L"[RTP] Packet to old"), 1);
}

TEST_F(KvtRtp, SlowHandlingAndOutputOverflowReachTheClientWindow) {
  ClearPlayed();
  slowStatusMs = 40;
  ASSERT_EQ(Open(0, 1), 0);
  ASSERT_TRUE(WaitPlaybackOn());
  BoxSends(1, PT_QZ707, Frame(0));
  ASSERT_TRUE(kvttest::WaitUntil([&] { return WindowHas(WM_RTP_RX_SLOW); }, "WM_RTP_RX_SLOW"));
  // One buffer in rotation: a burst finds it still playing.
  for (int k = 0; k < 20; ++k) BoxSends(static_cast<uint16_t>(2 + k), PT_ALAW, Frame(k));
  ASSERT_TRUE(kvttest::WaitUntil([&] { return WindowHas(WM_RTP_OUTPUT_OVERFLOW); },
                                 "WM_RTP_OUTPUT_OVERFLOW"));
  ASSERT_TRUE(LibraryHasHandledTheBoxsDatagrams());
  bool slow = false, overflow = false;
  for (const MSG& m : windowMessages) {
    EXPECT_EQ(m.hwnd, window_);
    if (m.message == WM_RTP_RX_SLOW) {
      slow = true;
      EXPECT_EQ(m.wParam, 0u);
      EXPECT_GE(m.lParam, 15);
    } else if (m.message == WM_RTP_OUTPUT_OVERFLOW) {
      overflow = true;
      EXPECT_EQ(m.wParam, 0u);
      EXPECT_EQ(m.lParam, 0);
    }
  }
  EXPECT_TRUE(slow);
  EXPECT_TRUE(overflow);
  EXPECT_EQ(CountStatus(RTP_STATUS_UNSUPPORTED_PAYLOAD), 1);
  EXPECT_TRUE(HasLineStarting(L"[RTP] WaveOut OVERFLOW"));
}

TEST_F(KvtRtp, CloseEndsTheStreamAndReopenStartsANewOne) {
  WriteCaptureSource(Bytes(LoudRamp(100 * 160, 1000)));
  ASSERT_EQ(Open(), 0);
  auto first = CollectSome();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(Seq(first.front()), 1);
  close_();
  EXPECT_FALSE(isOpen_());
  for (const wchar_t* line : {L"[RTP] RTPCNTRL_MIC_OFF", L"[RTP] RTPCNTRL_AUDIO_OFF",
                              L"[RTP] RTPCNTRL_PTT_DEACTIVATED", L"[RTP] WaveIn::StopCapture",
                              L"[RTP] Stop Playback"}) {
    EXPECT_TRUE(HasLineStarting(line)) << line;
  }
  UntilMarker();  // what was sent before the close
  EXPECT_TRUE(UntilMarker().empty());
  // The port is free again, and the new session numbers from 1 with a new SSRC.
  ASSERT_EQ(Open(), 0);
  auto second = CollectSome();
  RemoveCaptureSource();
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(Seq(second.front()), 1);
  EXPECT_EQ(CountStatus(RTP_STATUS_OPENED), 2);
}

TEST_F(KvtRtp, RefusedOpensReportFailureAndLeaveTheLibraryUsable) {
  int32_t major = 0, minor = 0, build = 0;
  version_(nullptr, &minor, nullptr);
  EXPECT_EQ(minor, 1);
  version_(&major, &minor, &build);
  EXPECT_EQ(major * 100 + minor * 10 + build, 112);
  // Closed: the getters report and give 0; push-to-talk and close do nothing.
  EXPECT_EQ(micVolume_(), 0.0f);  // no callbacks stored yet: nothing reported
  setPtt_(true);
  close_();
  for (const wchar_t* ip : {L"255.255.255.255", L"", L"box.example"}) {
    EXPECT_EQ(Open(2, 100, ip), 0);
    EXPECT_FALSE(isOpen_()) << ip;
    EXPECT_TRUE(HasLineStarting(L"[RTP] Invalid remote IP"));
  }
  EXPECT_EQ(Open(2, 100, kBoxIp, L"no such microphone"), 0);
  EXPECT_FALSE(isOpen_());
  EXPECT_EQ(CountStatus(RTP_STATUS_OPEN_FAILED), 4);
  EXPECT_TRUE(HasLineStarting(L"[RTP] RTP VOIP Open failed"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(speakerVolume_(), 0.0f);
  EXPECT_EQ(CountStatus(RTP_STATUS_NOT_OPEN), 3);
  // Block lengths that make no output buffer are refused the same way.
  EXPECT_EQ(open_(1, KeepStatus, KeepLine, kBoxIp, kAudioPort, 20, 0, 2, 100, L"",
                  FirstOutName().c_str()), 0);
  EXPECT_FALSE(isOpen_());
  EXPECT_EQ(CountStatus(RTP_STATUS_OPEN_FAILED), 5);

  // The worker left by the unknown microphone is stopped by this open, which works; with
  // logging off the log callback hears nothing more.
  WriteCaptureSource(Bytes(LoudRamp(50 * 160, 1000)));
  const size_t linesBefore = LinesSoFar().size();
  ASSERT_EQ(Open(2, 100, kBoxIp, L"", 0), 0);
  EXPECT_TRUE(isOpen_());
  EXPECT_EQ(CountStatus(RTP_STATUS_OPENED), 1);
  EXPECT_FALSE(CollectSome().empty());
  const float mic = micVolume_();
  EXPECT_LT(mic, 1.0f);  // a loud block: far below the 2.6 of silence
  EXPECT_NE(mic, 0.0f);
  RemoveCaptureSource();
  EXPECT_EQ(LinesSoFar().size(), linesBefore);
}

TEST_F(KvtRtp, UnloadWithASessionOpenEndsItAndTheLibraryLoadsAgain) {
  WriteCaptureSource(Bytes(LoudRamp(200 * 160, 1000)));
  ASSERT_EQ(Open(), 0);
  ASSERT_FALSE(CollectSome().empty());
  EXPECT_TRUE(FreeLibrary(dll_));
  dll_ = nullptr;
  // The unload waited for the worker to end and did not have to end it by force.
  EXPECT_FALSE(HasLineStarting(L"[RTP] RTPThread did not end"));
  EXPECT_TRUE(HasLineStarting(L"[RTP] RTPCNTRL_PTT_DEACTIVATED"));
  UntilMarker();                         // what was sent before the unload
  EXPECT_TRUE(UntilMarker().empty());  // the session has ended

  Load();
  ASSERT_EQ(Open(), 0);
  EXPECT_TRUE(isOpen_());
  const auto again = CollectSome();
  RemoveCaptureSource();
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(Seq(again.front()), 1);
}

// The client's other thread reads both levels while sessions open and close, and each close
// ends the worker. How long the closes took is printed, not asserted: a loaded machine sets it.
TEST_F(KvtRtp, OpenCloseCyclesWhileAnotherThreadReadsTheLevels) {
  WriteCaptureSource(Bytes(LoudRamp(400 * 160, 1000)));
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::thread poller([&] {
    while (!stop) {
      micVolume_();
      speakerVolume_();
      ++reads;
    }
  });
  ULONGLONG slowest = 0;
  for (int cycle = 0; cycle < 20; ++cycle) {
    ASSERT_EQ(Open(), 0);
    ASSERT_TRUE(isOpen_());
    for (int k = 0; k < 5; ++k) BoxSends(static_cast<uint16_t>(k), PT_ALAW, Frame(k));
    Collect(10 * (cycle % 5));
    const ULONGLONG start = GetTickCount64();
    close_();
    const ULONGLONG took = GetTickCount64() - start;
    slowest = std::max(slowest, took);
    EXPECT_FALSE(isOpen_());
  }
  stop = true;
  poller.join();
  RemoveCaptureSource();
  std::printf("20 open/close cycles, levels read %ld times meanwhile: slowest close %llu ms\n",
              reads.load(), slowest);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(CountStatus(RTP_STATUS_OPENED), 20);
  EXPECT_FALSE(HasLineStarting(L"[RTP] RTPThread did not end"));
}

// Unloading the library with a session open ends the session within the unload's own wait, every
// time; so does unloading it with the worker that a failed open (an unknown microphone) leaves
// behind. How long the unloads took is printed, not asserted.
TEST_F(KvtRtp, UnloadsWithASessionOpenEachEndPromptly) {
  WriteCaptureSource(Bytes(LoudRamp(400 * 160, 1000)));
  ULONGLONG slowest = 0;
  for (int cycle = 0; cycle < 20; ++cycle) {
    if (!dll_) Load();
    const bool failedOpen = cycle % 5 == 4;
    ASSERT_EQ(Open(2, 100, kBoxIp, failedOpen ? L"no such microphone" : L""), 0);
    ASSERT_EQ(isOpen_(), !failedOpen);
    Collect(20 * (cycle % 4));
    const ULONGLONG start = GetTickCount64();
    EXPECT_TRUE(FreeLibrary(dll_));
    dll_ = nullptr;
    const ULONGLONG took = GetTickCount64() - start;
    slowest = std::max(slowest, took);
    EXPECT_EQ(GetModuleHandleW(L"KVTRTP.dll"), nullptr) << "cycle " << cycle;
  }
  RemoveCaptureSource();
  std::printf("20 unloads, 16 with a session open: slowest unload %llu ms\n", slowest);
  // The last resort of an unload whose worker does not end was never taken.
  EXPECT_FALSE(HasLineStarting(L"[RTP] RTPThread did not end"));
}
