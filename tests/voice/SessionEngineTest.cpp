// The session's receive and transmit decisions, natively: jitter buffer order and delay, playout
// by payload type, reports, push-to-talk and the transmit block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AlawCodec.h"
#include "SessionEngine.h"
#include "VoiceConstants.h"

using namespace kvt::voice;

namespace {

// Keeps every line, report, played block and output switch the engine sends. With hasCallback
// false, Report records nothing and returns false. Seconds returns `now`, which tests move forward
// to let time pass.
class RecordingSink : public SessionSink {
 public:
  void Log(const std::wstring& line) override { lines.push_back(line); }
  bool Report(int32_t code) override {
    if (!hasCallback) return false;
    reports.push_back(code);
    return true;
  }
  void Play(const int16_t* samples, uint32_t count) override {
    played.emplace_back(samples, samples + count);
  }
  void SwitchOutput(bool on) override { switches.push_back(on); }
  int64_t Seconds() override { return now; }

  int Count(const std::wstring& line) const {
    int n = 0;
    for (const auto& l : lines) n += l == line;
    return n;
  }
  int Reports(int32_t code) const {
    int n = 0;
    for (int32_t c : reports) n += c == code;
    return n;
  }

  bool hasCallback = true;
  int64_t now = 1000;
  std::vector<std::wstring> lines;
  std::vector<int32_t> reports;
  std::vector<std::vector<int16_t>> played;
  std::vector<bool> switches;
};

// A payload: the 4-byte sub-header, then `audio` bytes; the first audio byte carries the
// sequence number's low bits so the played block tells which packet it was.
std::vector<uint8_t> Payload(uint32_t audio, uint8_t mark = 0x11) {
  std::vector<uint8_t> p(4 + audio, 0x33);
  p[1] = 0x80;
  // With no audio, only the sub-header is left and no mark byte is written.
  if (audio) p[4] = mark;
  return p;
}

struct Engine {
  // Switching playback on at construction already logs one start and one RX alive report.
  Engine(int32_t delay, int32_t size) : engine(sink, delay, size) { engine.SetPlayback(true); }
  // payloadLength counts the 4-byte sub-header too, so the default is 164.
  void Arrive(uint16_t seq, uint8_t pt = PT_ALAW, uint32_t audio = 160) {
    const auto p = Payload(audio, static_cast<uint8_t>(seq));
    RtpHeader h;
    h.payloadType = pt;
    h.sequence = seq;
    h.payloadLength = static_cast<uint32_t>(p.size());
    engine.OnPacket(h, p.data());
  }
  // The sequence numbers played, told by the first decoded sample.
  std::vector<uint16_t> PlayedSeqs() const {
    std::vector<uint16_t> seqs;
    for (const auto& block : sink.played) {
      for (int s = 0; s < 256; ++s) {
        if (AlawDecode(std::vector<uint8_t>{static_cast<uint8_t>(s)}.data(), 1)[0] == block[0]) {
          seqs.push_back(static_cast<uint16_t>(s));
        }
      }
    }
    return seqs;
  }
  std::vector<uint16_t> Held() const {
    std::vector<uint16_t> seqs;
    // Buffer positions run from 1 to heldCount.
    for (uint32_t i = 1; i <= engine.buffer().heldCount(); ++i) {
      seqs.push_back(engine.buffer().At(i).header.sequence);
    }
    return seqs;
  }
  RecordingSink sink;
  SessionEngine engine;
};

std::vector<uint16_t> Range(uint16_t first, int count) {
  std::vector<uint16_t> v;
  // Numbers wrap at 65536 through the uint16_t cast.
  for (int i = 0; i < count; ++i) v.push_back(static_cast<uint16_t>(first + i));
  return v;
}

struct OrderCase {
  const char* name;
  int32_t delay;
  int32_t size;
  std::vector<uint16_t> arrivals;
  // The first audio byte holds only the sequence's low 8 bits, so numbers over 255 are given
  // masked.
  std::vector<uint16_t> played;  // low 8 bits of the sequence numbers played
  std::vector<uint16_t> held;
  const wchar_t* line;  // a line that must appear, or null
  int lineCount;
};

class JitterOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(JitterOrder, ArrivalsPlayInSequenceOrderAfterTheDelay) {
  const OrderCase& c = GetParam();
  Engine e(c.delay, c.size);
  for (uint16_t seq : c.arrivals) e.Arrive(seq);
  EXPECT_EQ(e.PlayedSeqs(), c.played);
  EXPECT_EQ(e.Held(), c.held);
  if (c.line) {
    EXPECT_EQ(e.sink.Count(c.line), c.lineCount);
  }
}

// A packet plays once the held count exceeds the delay. In "Size3Delay2PlaysAtTheThird", 3 makes
// three held, 1 plays, then 4 makes 2 play. A size of 150 still holds only 100. A packet 100
// behind sorts before, for example 65486 before 50 across the wrap, since (50 - 65486) mod 65536 =
// 100.
INSTANTIATE_TEST_SUITE_P(
    Cases, JitterOrder,
    ::testing::Values(
        OrderCase{"Delay0PlaysEachAtOnce", 0, 10, {5, 6, 7}, {5, 6, 7}, {}, nullptr, 0},
        OrderCase{"Delay3HoldsThreeThenOnePerArrival", 3, 10, {1, 2, 3, 4, 5, 6}, {1, 2, 3},
                  {4, 5, 6}, nullptr, 0},
        OrderCase{"Size0DropsEverything", 0, 0, {1, 2}, {}, {}, L"RxJitterbuf full. Packet dropped", 2},
        OrderCase{"NegativeSizeDropsEverything", 0, -1, {1}, {}, {}, L"RxJitterbuf full. Packet dropped", 1},
        OrderCase{"Size150HoldsAHundred", 200, 150, Range(1, 101), {}, Range(1, 100),
                  L"RxJitterbuf full. Packet dropped", 1},
        OrderCase{"Size3HoldsThree", 5, 3, {1, 2, 3, 4}, {}, {1, 2, 3}, L"RxJitterbuf full. Packet dropped", 1},
        OrderCase{"Size3Delay2PlaysAtTheThird", 2, 3, {1, 2, 3, 4}, {1, 2}, {3, 4}, nullptr, 0},
        OrderCase{"Reorder", 5, 10, {10, 12, 11}, {}, {10, 11, 12}, nullptr, 0},
        // Up to 100 numbers behind a held packet sorts before it; 101 behind is taken as after.
        OrderCase{"HundredBehindSortsBefore", 5, 10, {200, 100}, {}, {100, 200}, nullptr, 0},
        OrderCase{"HundredAndOneBehindSortsAfter", 5, 10, {200, 99}, {}, {200, 99}, nullptr, 0},
        OrderCase{"HundredBehindAcrossTheWrap", 5, 10, {50, 65486}, {}, {65486, 50}, nullptr, 0},
        OrderCase{"HundredAndOneBehindAcrossTheWrap", 5, 10, {50, 65485}, {}, {50, 65485}, nullptr, 0},
        OrderCase{"ReorderFarBehindSortsFirst", 5, 10, {200, 150, 101}, {}, {101, 150, 200}, nullptr, 0},
        OrderCase{"DuplicateOfNewest", 5, 10, {1, 2, 3, 3}, {}, {1, 2, 3}, L"Duplicate packet", 1},
        OrderCase{"DuplicateOfOlder", 5, 10, {1, 2, 3, 1, 2}, {}, {1, 2, 3}, L"Duplicate packet", 2},
        OrderCase{"EmptyBufferTakesAnything", 0, 10, {500, 100}, {500 & 0xFF, 100}, {}, nullptr, 0},
        // 450 lies in the window of the 99 numbers up to the 500 just played; the buffer is empty
        // again, so no number is too old.
        OrderCase{"EmptyBufferTakesANumberInTheTooOldWindow", 0, 10, {500, 450}, {500 & 0xFF, 450 & 0xFF}, {},
                  L"Packet to old", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JitterWrap, ZeroGoesBehind65535AndLaterNumbersSortAfterIt) {
  Engine e(4, 10);
  // 106 arrivals with delay 4 play up to 65531 and hold the last four.
  for (uint16_t seq : Range(65430, 106)) e.Arrive(seq);  // up to 65535
  ASSERT_EQ(e.Held(), (std::vector<uint16_t>{65532, 65533, 65534, 65535}));
  e.Arrive(0);
  EXPECT_EQ(e.Held(), (std::vector<uint16_t>{65533, 65534, 65535, 0}));
  e.Arrive(2);
  // 2 arrives first and plays 65533, then 1 sorts between 0 and 2 and plays 65534.
  e.Arrive(1);
  EXPECT_EQ(e.Held(), (std::vector<uint16_t>{65535, 0, 1, 2}));
  EXPECT_EQ(e.engine.buffer().lastPlayedSeq(), 65534);
  EXPECT_EQ(e.sink.Count(L"Packet to old"), 0);
}

// Nothing has been played when the session starts, so no number is too old yet: a box whose
// numbers start just below the wrap is held and played, not dropped until the wrap.
TEST(JitterWrap, AtSessionStartNumbersJustBelowZeroAreHeldAndPlayed) {
  Engine e(4, 10);
  // With delay 4, seven arrivals play 65500 to 65502 and hold the next four.
  for (uint16_t seq : Range(65500, 7)) e.Arrive(seq);
  EXPECT_EQ(e.sink.Count(L"Packet to old"), 0);
  EXPECT_EQ(e.Held(), (std::vector<uint16_t>{65503, 65504, 65505, 65506}));
  EXPECT_EQ(e.engine.buffer().lastPlayedSeq(), 65502);
  // Once one has played, the window applies: the number just played is too old.
  e.Arrive(65502);
  EXPECT_EQ(e.sink.Count(L"Packet to old"), 1);
}

TEST(JitterWindow, ArrivalsUpTo98BehindTheLastPlayedAreTooOld) {
  struct Case {
    uint16_t played;
    uint16_t seq;
    bool tooOld;
  };
  for (const Case c : {Case{500, 500, true}, Case{500, 402, true}, Case{500, 401, false},
                       Case{500, 501, false}, Case{500, 499, true},
                       // The window reaches back over the wrap.
                       Case{30, 0, true}, Case{30, 65535, true}, Case{30, 65468, true},
                       Case{30, 65467, false}, Case{30, 31, false},
                       // The last played is the highest number: the next is 0.
                       Case{65535, 0, false}, Case{65535, 65535, true}, Case{65535, 65437, true},
                       Case{65535, 65436, false},
                       // The last played is 0: the window is 65438 to 0.
                       Case{0, 0, true}, Case{0, 1, false}, Case{0, 65438, true}, Case{0, 65437, false}}) {
    // `played` plays with a packet 100 numbers later held behind it.
    Engine d(1, 10);
    // With delay 1, this first packet stays held until the second arrives and pushes it out to
    // play.
    d.Arrive(c.played);
    d.Arrive(static_cast<uint16_t>(c.played + 100));
    ASSERT_EQ(d.engine.buffer().lastPlayedSeq(), c.played);
    ASSERT_EQ(d.Held(), std::vector<uint16_t>{static_cast<uint16_t>(c.played + 100)});
    // Cleared so that only the third arrival's lines are counted.
    d.sink.lines.clear();
    d.Arrive(c.seq);
    // From 500, 402 is 98 behind and too old, while 401 is 99 behind and is taken.
    EXPECT_EQ(d.sink.Count(L"Packet to old"), c.tooOld ? 1 : 0) << c.played << " then " << c.seq;
  }
}

struct PayloadCase {
  const char* name;
  uint8_t pt;
  uint32_t len;
  size_t samples;  // 0: nothing played
  const wchar_t* line;
  // The transmit payload type expected once the frame has been handled.
  int32_t txAfter;
  // RTP_STATUS_UNSUPPORTED_PAYLOAD reports expected.
  int unsupported;
};

class Playout : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(Playout, FrontPacketIsHandledByItsPayloadType) {
  const PayloadCase& c = GetParam();
  Engine e(0, 10);
  // Delay 0 makes the front packet play, or fail, at once.
  e.Arrive(7, c.pt, c.len);
  ASSERT_EQ(e.sink.played.size(), c.samples ? 1u : 0u);
  if (c.samples) {
    EXPECT_EQ(e.sink.played[0].size(), c.samples);
  }
  if (c.line) {
    EXPECT_EQ(e.sink.Count(c.line), 1);
  }
  EXPECT_EQ(e.engine.txPayloadType, c.txAfter);
  EXPECT_EQ(e.sink.Reports(RTP_STATUS_UNSUPPORTED_PAYLOAD), c.unsupported);
  // Taken from the front either way: nothing blocks the buffer.
  EXPECT_EQ(e.engine.buffer().heldCount(), 0);
  EXPECT_EQ(e.engine.buffer().lastPlayedSeq(), 7);
  if (!c.line) {
    for (const auto& l : e.sink.lines) EXPECT_EQ(l.rfind(L"RX:", 0), std::wstring::npos) << l;
  }
}

// PCMA plays only 160 bytes, ALAW plays 160 or 320, and LINEAR16 plays 320 or 160 bytes as 160 or
// 80 samples. After a refused frame, the transmit type reads PT_ALAW. Only QZ707 and unknown types
// report.
INSTANTIATE_TEST_SUITE_P(
    Cases, Playout,
    ::testing::Values(
        PayloadCase{"Pcma160", PT_PCMA, 160, 160, nullptr, PT_PCMA, 0},
        PayloadCase{"Pcma320", PT_PCMA, 320, 0, L"RX: Frame length 320 not supported", PT_ALAW, 0},
        PayloadCase{"Alaw160", PT_ALAW, 160, 160, nullptr, PT_ALAW, 0},
        PayloadCase{"Alaw320", PT_ALAW, 320, 320, nullptr, PT_ALAW, 0},
        PayloadCase{"Alaw240", PT_ALAW, 240, 0, L"RX: Frame length 240 not supported", PT_ALAW, 0},
        PayloadCase{"Alaw159", PT_ALAW, 159, 0, L"RX: Frame length 159 not supported", PT_ALAW, 0},
        PayloadCase{"Alaw161", PT_ALAW, 161, 0, L"RX: Frame length 161 not supported", PT_ALAW, 0},
        PayloadCase{"Alaw319", PT_ALAW, 319, 0, L"RX: Frame length 319 not supported", PT_ALAW, 0},
        PayloadCase{"Alaw321", PT_ALAW, 321, 0, L"RX: Frame length 321 not supported", PT_ALAW, 0},
        PayloadCase{"Pcma159", PT_PCMA, 159, 0, L"RX: Frame length 159 not supported", PT_ALAW, 0},
        PayloadCase{"Pcma161", PT_PCMA, 161, 0, L"RX: Frame length 161 not supported", PT_ALAW, 0},
        PayloadCase{"Linear16_319", PT_LINEAR16, 319, 0, L"RX: Frame length 319 not supported", PT_ALAW, 0},
        // One byte behind the sub-header is audio, of a length no type plays.
        PayloadCase{"OneAudioByte", PT_ALAW, 1, 0, L"RX: Frame length 1 not supported", PT_ALAW, 0},
        PayloadCase{"Linear16_320", PT_LINEAR16, 320, 160, nullptr, PT_LINEAR16, 0},
        PayloadCase{"Linear16_160", PT_LINEAR16, 160, 80, nullptr, PT_LINEAR16, 0},
        PayloadCase{"Linear16_100", PT_LINEAR16, 100, 0, L"RX: Frame length 100 not supported", PT_ALAW, 0},
        PayloadCase{"Qz707", PT_QZ707, 160, 0, L"RX: QZ707 not supported", PT_ALAW, 1},
        PayloadCase{"Unknown99", 99, 160, 0, L"RX: Unknown payload 99", PT_ALAW, 1},
        PayloadCase{"OnlySubHeader", PT_ALAW, 0, 0, L"No packets to play", PT_ALAW, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Playout, DecodedSamplesAndLevelsComeFromTheFrame) {
  Engine e(0, 10);
  RtpHeader h;
  h.payloadType = PT_LINEAR16;
  h.sequence = 1;
  std::vector<uint8_t> p(4 + 320);
  for (size_t i = 0; i < 160; ++i) {
    // 0x03E8 is 1000, so the level is 1 - 20 * log10(1000^2) / 100 = 1 - 120 / 100 = -0.2.
    p[4 + 2 * i] = 0xE8;  // 1000, little-endian
    p[5 + 2 * i] = 0x03;
  }
  h.payloadLength = static_cast<uint32_t>(p.size());
  e.engine.OnPacket(h, p.data());
  ASSERT_EQ(e.sink.played.size(), 1u);
  EXPECT_EQ(e.sink.played[0], std::vector<int16_t>(160, 1000));
  EXPECT_FLOAT_EQ(e.engine.speakerLevel.load(), -0.2f);

  // 0xD5 frames sent as PCMA play through the same A-law decoding.
  const std::vector<uint8_t> codes(160, 0xD5);
  p.assign(4, 0);
  p.insert(p.end(), codes.begin(), codes.end());
  h.payloadType = PT_PCMA;
  h.sequence = 2;
  h.payloadLength = static_cast<uint32_t>(p.size());
  e.engine.OnPacket(h, p.data());
  ASSERT_EQ(e.sink.played.size(), 2u);
  EXPECT_EQ(e.sink.played[1], AlawDecode(codes.data(), codes.size()));
}

TEST(Playout, AnAudiolessFrontLeavesSoThePacketsBehindItPlay) {
  Engine e(2, 10);
  e.Arrive(1, PT_ALAW, 0);
  e.Arrive(2);
  // With delay 2, the third arrival makes three held, so the audioless 1 is taken.
  e.Arrive(3);  // front 1 has no audio: logged, taken
  e.Arrive(4);  // 2 plays
  EXPECT_EQ(e.sink.Count(L"No packets to play"), 1);
  EXPECT_EQ(e.PlayedSeqs(), std::vector<uint16_t>{2});
  EXPECT_EQ(e.Held(), (std::vector<uint16_t>{3, 4}));
}

TEST(Playout, PayloadsShorterThanTheSubHeaderCarryNoAudio) {
  for (uint32_t length : {0u, 1u, 3u}) {
    Engine e(0, 10);
    RtpHeader h;
    h.payloadType = PT_ALAW;
    h.sequence = 9;
    h.payloadLength = length;
    const uint8_t bytes[3] = {1, 2, 3};
    // With length 0, a null pointer is passed, and nothing is played or held either way.
    e.engine.OnPacket(h, length ? bytes : nullptr);
    EXPECT_EQ(e.sink.Count(L"No packets to play"), 1) << length;
    EXPECT_TRUE(e.sink.played.empty());
    EXPECT_EQ(e.engine.buffer().heldCount(), 0);
  }
}

TEST(Playout, OnePlayingLineForEvery251PacketsTaken) {
  Engine e(0, 10);
  // With delay 0, each arrival is taken at once, so the lines fall at the 251st and 502nd.
  for (int i = 1; i <= 600; ++i) e.Arrive(static_cast<uint16_t>(i));
  std::vector<std::wstring> playing;
  for (const auto& l : e.sink.lines) {
    if (l.rfind(L"Playing ", 0) == 0) playing.push_back(l);
  }
  EXPECT_EQ(playing, (std::vector<std::wstring>{L"Playing 251", L"Playing 502"}));
}

TEST(Reports, UnsupportedPayloadOncePerPlaybackSwitch) {
  Engine e(0, 10);
  e.Arrive(1, PT_QZ707);
  e.Arrive(2, PT_QZ707);
  e.Arrive(3, 99);
  EXPECT_EQ(e.sink.Reports(RTP_STATUS_UNSUPPORTED_PAYLOAD), 1);
  // Switching playback on again, even while already on, allows one more report.
  e.engine.SetPlayback(true);
  e.Arrive(4, 99);
  EXPECT_EQ(e.sink.Reports(RTP_STATUS_UNSUPPORTED_PAYLOAD), 2);
}

TEST(Reports, NothingIsReportedWithoutAStatusCallbackAndPlayoutIsTheSame) {
  Engine e(1, 10);
  e.sink.hasCallback = false;
  e.sink.reports.clear();
  // With delay 1, this stays held until 2 arrives. Then 3, arriving 100 seconds later, makes 2
  // play.
  e.Arrive(1, PT_QZ707);
  e.Arrive(2);
  e.sink.now += 100;
  e.Arrive(3);
  EXPECT_TRUE(e.sink.reports.empty());
  EXPECT_EQ(e.sink.Count(L"RX: QZ707 not supported"), 1);
  EXPECT_EQ(e.PlayedSeqs(), std::vector<uint16_t>{2});
}

TEST(Reports, RxAliveAtMostOnceInFiveSecondsAndAtEverySwitch) {
  Engine e(0, 10);
  EXPECT_EQ(e.sink.Reports(RTP_STATUS_RX_ALIVE), 1);  // the switch on
  e.Arrive(1);
  // 1004 is under five seconds after the switch-on report at 1000, so nothing is reported. At 1005
  // one report comes, and 4 in the same second adds none.
  e.sink.now += 4;
  e.Arrive(2);
  EXPECT_EQ(e.sink.Reports(RTP_STATUS_RX_ALIVE), 1);
  e.sink.now += 1;
  e.Arrive(3);
  e.Arrive(4);
  EXPECT_EQ(e.sink.Reports(RTP_STATUS_RX_ALIVE), 2);
  e.engine.SetPlayback(false);
  EXPECT_EQ(e.sink.Reports(RTP_STATUS_RX_ALIVE), 3);
}

TEST(PlaybackSwitch, OnWhileOnEmptiesTheBufferWithoutASecondStart) {
  Engine e(5, 10);
  e.Arrive(1);
  e.Arrive(2);
  // Playback is already on: the two held packets are dropped, there is no second start or switch,
  // but an alive report still comes.
  e.engine.SetPlayback(true);
  EXPECT_EQ(e.sink.Count(L"Start Playback"), 1);
  EXPECT_EQ(e.sink.switches, std::vector<bool>{true});
  EXPECT_EQ(e.engine.buffer().heldCount(), 0);
  EXPECT_EQ(e.sink.Reports(RTP_STATUS_RX_ALIVE), 2);
  e.engine.SetPlayback(false);
  EXPECT_EQ(e.sink.Count(L"Stop Playback"), 1);
  EXPECT_EQ(e.sink.switches, (std::vector<bool>{true, false}));
}

TEST(PlaybackSwitch, OffDropsEveryPacketWithoutAliveReports) {
  Engine e(0, 10);
  e.engine.SetPlayback(false);
  e.sink.reports.clear();
  // Ten seconds on would allow an alive report if playback were on.
  e.sink.now += 10;
  e.Arrive(1);
  EXPECT_EQ(e.sink.Count(L"Rx data called. RX disabled"), 1);
  EXPECT_TRUE(e.sink.played.empty());
  EXPECT_TRUE(e.sink.reports.empty());
}

TEST(PushToTalk, ArrivalsAreDroppedAndTheBufferEmptiedWhileActive) {
  Engine e(2, 10);
  e.Arrive(1);
  e.Arrive(2);
  e.engine.ptt = true;
  // Five seconds on: while talking, the arrivals are dropped and the buffer emptied, yet RX alive
  // is still reported.
  e.sink.now += 5;
  e.Arrive(3);
  e.Arrive(4);
  EXPECT_EQ(e.engine.buffer().heldCount(), 0);
  EXPECT_TRUE(e.sink.played.empty());
  EXPECT_EQ(e.sink.Reports(RTP_STATUS_RX_ALIVE), 2);  // still reported while talking
  e.engine.ptt = false;
  e.Arrive(5);
  e.Arrive(6);
  // With delay 2, the third arrival after release plays 5.
  e.Arrive(7);  // fills again from empty
  EXPECT_EQ(e.PlayedSeqs(), std::vector<uint16_t>{5});
}

// The transmit side.
TEST(Transmit, A20msBlockBecomesSubHeaderAndAlawBytes) {
  RecordingSink sink;
  SessionEngine engine(sink, 0, 10);
  engine.micOn = true;
  std::vector<int16_t> block(160);
  // -8000 to 7900 in steps of 100, one per sample.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(i * 100 - 8000);
  ASSERT_TRUE(engine.MeasureCaptured(block.data(), 160));
  // -8000 to 7900 in steps of 100: a mean square of 100^2 * (80*81*161/6 + 79*80*159/6) / 160 =
  // 21,335,000, so 1 - 20 * log10(21335000) / 100.
  EXPECT_FLOAT_EQ(engine.micLevel.load(), -0.4658185f);
  RtpHeader h;
  std::vector<uint8_t> payload;
  engine.BuildTransmit(block.data(), 160, 0, h, payload);
  ASSERT_EQ(payload.size(), 164u);
  // Byte 1 is 0x80 with sound off, and 160 = 0x00A0 goes low byte first.
  EXPECT_EQ(std::vector<uint8_t>(payload.begin(), payload.begin() + 4),
            (std::vector<uint8_t>{0x00, 0x80, 0xA0, 0x00}));
  EXPECT_EQ(std::vector<uint8_t>(payload.begin() + 4, payload.end()), AlawEncode(block));
  EXPECT_EQ(h.payloadType, PT_ALAW);
  EXPECT_EQ(h.payloadLength, 164u);
  EXPECT_EQ(h.marker, 0);
}

// The sub-header's length is the count of audio bytes, low byte first.
TEST(Transmit, SubHeaderLengthIsLittleEndianInTwoBytes) {
  struct Case {
    uint32_t count;
    uint8_t low, high;
  };
  for (const Case c : {Case{1, 0x01, 0x00}, Case{255, 0xFF, 0x00}, Case{256, 0x00, 0x01},
                       Case{320, 0x40, 0x01}, Case{65535, 0xFF, 0xFF}, Case{65536, 0x00, 0x00}}) {
    RecordingSink sink;
    SessionEngine engine(sink, 0, 10);
    const std::vector<int16_t> block(c.count, 500);
    RtpHeader h;
    std::vector<uint8_t> payload;
    engine.BuildTransmit(block.data(), c.count, 0, h, payload);
    ASSERT_EQ(payload.size(), 4u + c.count);
    EXPECT_EQ(payload[2], c.low) << c.count;
    EXPECT_EQ(payload[3], c.high) << c.count;
    EXPECT_EQ(h.payloadLength, 4u + c.count);
  }
}

TEST(Transmit, SoundOnSetsTheFlagAndLogsOnlyChangesBetweenZeroAndOne) {
  struct Step {
    uint32_t value;
    uint8_t flags;
    const wchar_t* line;
  };
  // Value 1 sets 0x02 in byte 1, and any other value clears it. A line comes only between
  // consecutive values 0 and 1, so 1 to 2 and 2 to 0 log nothing.
  const std::vector<std::vector<Step>> runs = {
      {{0, 0x80, nullptr}, {1, 0x82, L"Sound = ON"}, {1, 0x82, nullptr}, {0, 0x80, L"Sound = OFF"}},
      {{1, 0x82, L"Sound = ON"}, {2, 0x80, nullptr}, {0, 0x80, nullptr}},
  };
  for (const auto& run : runs) {
    RecordingSink sink;
    SessionEngine engine(sink, 0, 10);
    const std::vector<int16_t> block(160, 500);
    for (const Step& s : run) {
      sink.lines.clear();
      RtpHeader h;
      std::vector<uint8_t> payload;
      engine.BuildTransmit(block.data(), 160, s.value, h, payload);
      EXPECT_EQ(payload[1], s.flags) << s.value;
      EXPECT_EQ(sink.lines, s.line ? std::vector<std::wstring>{s.line} : std::vector<std::wstring>{});
    }
  }
}

TEST(Transmit, MicrophoneOffOrNoWholeSampleIsNeitherMeasuredNorSent) {
  RecordingSink sink;
  SessionEngine engine(sink, 0, 10);
  const std::vector<int16_t> block(160, 1000);
  // With the microphone off, nothing is measured and the level stays 0.
  EXPECT_FALSE(engine.MeasureCaptured(block.data(), 160));
  EXPECT_EQ(engine.micLevel.load(), 0.0f);
  engine.micOn = true;
  ASSERT_TRUE(engine.MeasureCaptured(block.data(), 160));
  const float level = engine.micLevel.load();
  // Zero samples are refused before the mean, which would divide by zero.
  EXPECT_FALSE(engine.MeasureCaptured(block.data(), 0));
  EXPECT_EQ(engine.micLevel.load(), level);  // no NaN from an empty block
}

TEST(Transmit, PacketsCarryThePayloadTypeLastPlayed) {
  for (uint8_t pt : {PT_PCMA, PT_LINEAR16}) {
    Engine e(0, 10);
    // Delay 0 plays the frame at once, and a played frame's type becomes the type sent.
    e.Arrive(1, pt, pt == PT_PCMA ? 160 : 320);
    RtpHeader h;
    std::vector<uint8_t> payload;
    const std::vector<int16_t> block(160, 7);
    e.engine.BuildTransmit(block.data(), 160, 0, h, payload);
    EXPECT_EQ(h.payloadType, pt);
    // The header carries the played type, but the audio bytes are still A-law encoded.
    EXPECT_EQ(std::vector<uint8_t>(payload.begin() + 4, payload.end()), AlawEncode(block));
  }
}

}  // namespace
