// The shipped KVTRTP.dll at its edges under Wine: jitter settings under which nothing could play
// are refused at the open, and a flood is read whole though each read notice takes one, so a
// command posted during it is handled before the flood is through. The box is box_relay.py in a
// namespace of its own.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <mmsystem.h>

#include <cstdio>
#include <string>

#include "RtpLibraryTest.h"
#include "VoiceConstants.h"
#include "Wait.h"

using namespace kvt::voice;
using namespace kvttest;

namespace {

class RtpEdge : public RtpLibraryTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RtpLibraryTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(Load());
  }
};

}  // namespace

TEST_F(RtpEdge, JitterSettingsUnderWhichNothingCanPlayAreRefused) {
  struct Case {
    int32_t delay, size;
    bool opens;
  } cases[] = {
      {10, 5, false}, {100, 100, false}, {100, 150, false}, {0, 0, false}, {3, -1, false},
      {4, 5, true},   {99, 100, true},   {0, 1, true},     {-2, 1, true},
  };
  for (const Case& c : cases) {
    ClearRecord();
    Open(c.delay, c.size);
    const std::wstring refusal = L"[RTP] Invalid jitter settings: jitterDelay " + std::to_wstring(c.delay) +
                                 L", jitterSize " + std::to_wstring(c.size) + L" can never play";
    EXPECT_EQ(isOpen_(), c.opens) << c.delay << "/" << c.size;
    EXPECT_EQ(CountStatus(RTP_STATUS_OPENED), c.opens ? 1 : 0) << c.delay << "/" << c.size;
    EXPECT_EQ(CountStatus(RTP_STATUS_OPEN_FAILED), c.opens ? 0 : 1) << c.delay << "/" << c.size;
    EXPECT_EQ(CountLinesStarting(refusal), c.opens ? 0 : 1) << c.delay << "/" << c.size;
    close_();
  }
}

// A flood must not hold the worker away from its commands: with the worker held in the first
// datagram's log line, the rest of the flood waits in its socket (the box's marker, sent back
// behind the flood, proves it is there), and a push-to-talk command posted then is handled before
// the flood is read through. A receive that drains every waiting datagram at one notice handles
// the command only after the whole flood. The flood is still read whole, each datagram at a later
// read notice with nothing more arriving to prompt it.
TEST_F(RtpEdge, ABurstIsReadWholeThoughEachNoticeTakesABoundedNumber) {
  ASSERT_EQ(Open(2, 100), 0);
  ASSERT_EQ(CountStatus(RTP_STATUS_OPENED), 1);
  const std::wstring flooded = L"[RTP] RtpSocket !RTP_VERSION_2";
  const std::wstring command = L"[RTP] RTPCNTRL_PTT_ACTIVATED";
  RecordHold().Arm(flooded);
  const std::string datagram(12, '\x40');
  relay_.Send(datagram);
  ASSERT_TRUE(RecordHold().WaitHeld()) << "the first datagram of the flood was not read";
  constexpr int kFlood = 64;
  for (int k = 1; k < kFlood; ++k) relay_.Send(datagram);
  relay_.Send("relay mark");
  ASSERT_TRUE(relay_.Await("relay mark")) << "the box's marker behind the flood";
  setPtt_(true);
  RecordHold().Release();
  ASSERT_TRUE(kvttest::WaitUntil(
      [&] { return CountLinesStarting(flooded) == kFlood && CountLinesStarting(command) == 1; },
      "every datagram of the flood and the command"));
  int before = 0;
  for (const auto& l : LinesSoFar()) {
    if (l.rfind(command, 0) == 0) break;
    before += l.rfind(flooded, 0) == 0;
  }
  printf("[ figures ] the command was handled after %d of the %d flood datagrams\n", before, kFlood);
  EXPECT_LT(before, kFlood) << "the command waited for the whole flood";
}
