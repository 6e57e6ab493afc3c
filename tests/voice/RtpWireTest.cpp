// RTP datagrams both ways, natively: the header sent, the counters, the limits, the checks on
// receipt; the SSRC formula and the session description.
#include <gtest/gtest.h>

#include <vector>

#include "RtpWire.h"
#include "SessionParams.h"

using namespace kvt::voice;

namespace {

// Frames `length` payload bytes, patterned as i * 7, through BuildRtpDatagram and returns the
// datagram cut to the size it reports. A refusal gives an empty vector, and callers that need the
// reason pass `result`.
std::vector<uint8_t> Send(RtpSendCounters& counters, uint32_t length, uint8_t pt = PT_ALAW,
                          uint8_t marker = 0, RtpSendResult* result = nullptr) {
  std::vector<uint8_t> payload(length);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  RtpHeader h;
  h.payloadType = pt;
  h.marker = marker;
  h.payloadLength = length;
  h.sequence = 999;  // the socket numbers datagrams itself
  h.timestamp = 999;
  // Sized for the largest header and payload that can be accepted. The 0xEE fill is cut away by
  // the resize to the reported size.
  std::vector<uint8_t> datagram(RTP_HEADER_SIZE + RTP_MAX_PAYLOAD, 0xEE);
  size_t size = 0;
  const RtpSendResult r = BuildRtpDatagram(h, payload.data(), counters, datagram.data(), size);
  if (result) *result = r;
  if (r != RtpSendResult::Sent) return {};
  datagram.resize(size);
  // An accepted datagram must carry the payload unchanged right behind the 12-byte fixed header.
  EXPECT_EQ(std::vector<uint8_t>(datagram.begin() + 12, datagram.end()), payload);
  return datagram;
}

TEST(RtpSend, HeaderIsVersion2NumberedFromOneAndStampedByPayloadBytes) {
  RtpSendCounters counters;
  // Starts 0x100 below the 32-bit wrap, so the second send crosses it.
  counters.timestamp = 0xFFFFFF00;
  counters.ssrc = 0x11223344;
  const auto first = Send(counters, 164);
  // 164 payload bytes plus the 12-byte header give 176.
  ASSERT_EQ(first.size(), 176u);
  // 0x80 is version 2 with no padding, extension or CSRC, and the next byte is the type with the
  // marker clear. The timestamp goes out big-endian as the counter stood before this send, and the
  // SSRC goes out low byte first. The counters hold what the next datagram carries, and each send
  // writes them and then advances them, so a fresh counter set numbers its first datagram 1.
  EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.begin() + 12),
            (std::vector<uint8_t>{0x80, 100, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0x00, 0x44, 0x33,
                                  0x22, 0x11}));
  // A marker of 1 sets the top bit of the type byte.
  const auto second = Send(counters, 164, PT_PCMA, 1);
  EXPECT_EQ(second[1], 0x80 | PT_PCMA);
  EXPECT_EQ(second[3], 0x02);
  // 0xFFFFFF00 + 164: the timestamp moves by the sub-header's bytes too, and wraps.
  EXPECT_EQ(std::vector<uint8_t>(second.begin() + 4, second.begin() + 8),
            (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xA4}));
  // After two sends of 164: 0xFFFFFF00 + 0x148 = 0x100000048, and the 32-bit counter keeps 0x48.
  EXPECT_EQ(counters.timestamp, 0x48u);
}

TEST(RtpSend, SequenceWrapsFrom65535ToZero) {
  RtpSendCounters counters;
  counters.sequence = 65535;
  // 65535 goes out as it stands, and then the counter wraps to 0 instead of reaching 65536.
  EXPECT_EQ(Send(counters, 4)[2], 0xFF);
  const auto next = Send(counters, 4);
  EXPECT_EQ(next[2], 0);
  EXPECT_EQ(next[3], 0);
}

TEST(RtpSend, PayloadLimitsAndInvalidTypesAreRefusedWithoutMovingTheCounters) {
  RtpSendCounters counters;
  // 1396 is the largest payload taken: 1396 + 12 = 1408.
  EXPECT_EQ(Send(counters, 1396).size(), 1408u);
  const RtpSendCounters before = counters;
  RtpSendResult result;
  // One byte more is refused as TooLong, and type 128, which does not fit in 7 bits, as
  // InvalidPayload.
  EXPECT_TRUE(Send(counters, 1397, PT_ALAW, 0, &result).empty());
  EXPECT_EQ(result, RtpSendResult::TooLong);
  EXPECT_TRUE(Send(counters, 164, 128, 0, &result).empty());
  EXPECT_EQ(result, RtpSendResult::InvalidPayload);
  EXPECT_EQ(counters.sequence, before.sequence);
  EXPECT_EQ(counters.timestamp, before.timestamp);
  // An empty payload still yields a bare 12-byte header.
  EXPECT_EQ(Send(counters, 0).size(), 12u);
  // The highest payload type goes out whole, beside the marker bit.
  const auto highest = Send(counters, 4, 127, 1, &result);
  EXPECT_EQ(result, RtpSendResult::Sent);
  ASSERT_EQ(highest.size(), 16u);
  EXPECT_EQ(highest[1], 0xFF);
  EXPECT_EQ(Send(counters, 4, 127, 0)[1], 0x7F);
}

// One receive case: the datagram, whether it came from the expected remote address, and the
// verdict expected.
struct ReceiveCase {
  std::vector<uint8_t> datagram;
  bool fromBox;
  RtpReceiveCheck check;
};

TEST(RtpReceive, ChecksInOrderAndTheirTexts) {
  // The smallest valid datagram: version 2, marker with type 100 (0xE4), sequence 0x1234, and no
  // payload.
  const std::vector<uint8_t> rtp12{0x80, 0xE4, 0x12, 0x34, 1, 2, 3, 4, 9, 9, 9, 9};
  // Replaces only the first byte, which holds the version, padding, extension and CSRC bits, and
  // adds one payload byte.
  auto with = [&](uint8_t first) {
    auto d = rtp12;
    d[0] = first;
    d.push_back(0xAB);
    return d;
  };
  // The cases fix the order of the checks: too short fails even from a wrong source, a wrong
  // source fails even with a bad version (0x40), and a CSRC count fails even with the extension
  // bit set (0x91). A wrong version fails even with the extension bit set (0x50).
  const std::vector<ReceiveCase> cases = {
      {rtp12, true, RtpReceiveCheck::Accepted},
      {std::vector<uint8_t>(rtp12.begin(), rtp12.end() - 1), true, RtpReceiveCheck::NotRtpHeader},
      {std::vector<uint8_t>(rtp12.begin(), rtp12.end() - 1), false, RtpReceiveCheck::NotRtpHeader},
      {rtp12, false, RtpReceiveCheck::WrongSource},
      {with(0x40), false, RtpReceiveCheck::WrongSource},
      {with(0x81), true, RtpReceiveCheck::HasCsrc},
      {with(0x88), true, RtpReceiveCheck::HasCsrc},  // the count's highest bit
      {with(0x8F), true, RtpReceiveCheck::HasCsrc},
      {with(0x91), true, RtpReceiveCheck::HasCsrc},  // before the extension is looked at
      {with(0x40), true, RtpReceiveCheck::NotVersion2},
      {with(0xC0), true, RtpReceiveCheck::NotVersion2},
      {with(0x00), true, RtpReceiveCheck::NotVersion2},
      {with(0x50), true, RtpReceiveCheck::NotVersion2},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    RtpHeader h;
    size_t offset = 0;
    EXPECT_EQ(ParseRtpDatagram(cases[i].datagram.data(), cases[i].datagram.size(),
                               cases[i].fromBox, h, offset),
              cases[i].check)
        << "case " << i;
  }
  // These texts are the ones logged for each refusal, so they are checked character for character.
  EXPECT_STREQ(ReceiveCheckText(RtpReceiveCheck::NotRtpHeader), L"RtpSocket not an RTP header");
  EXPECT_STREQ(ReceiveCheckText(RtpReceiveCheck::WrongSource),
               L"RtpSocket sourceAddress != m_remoteAddress");
  EXPECT_STREQ(ReceiveCheckText(RtpReceiveCheck::NotVersion2), L"RtpSocket !RTP_VERSION_2");
  EXPECT_STREQ(ReceiveCheckText(RtpReceiveCheck::HasCsrc), L"RtpSocket RTP_CSRCCOUNT_MASK");
  EXPECT_STREQ(ReceiveCheckText(RtpReceiveCheck::ExtensionPastEnd),
               L"RtpSocket RTP_EXTENSION past the end");
  EXPECT_STREQ(ReceiveCheckText(RtpReceiveCheck::PaddingPastEnd), L"RtpSocket RTP_PADDING past the end");
}

TEST(RtpReceive, HeaderFieldsAndPayloadLengthComeFromTheDatagram) {
  // Byte 1 holds the marker and type 100, the sequence and timestamp are big-endian, and the 3
  // bytes behind the 12-byte header are the payload.
  std::vector<uint8_t> d{0x80, 0xE4, 0xFF, 0xFE, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7};
  RtpHeader h;
  size_t offset = 0;
  ASSERT_EQ(ParseRtpDatagram(d.data(), d.size(), true, h, offset), RtpReceiveCheck::Accepted);
  EXPECT_EQ(h.marker, 1);
  EXPECT_EQ(h.payloadType, 100);
  EXPECT_EQ(h.sequence, 0xFFFE);
  EXPECT_EQ(h.timestamp, 0xDEADBEEFu);
  EXPECT_EQ(h.payloadLength, 3u);
  EXPECT_EQ(offset, 12u);
  // The same bytes cut at 12 are still accepted, with an empty payload.
  ASSERT_EQ(ParseRtpDatagram(d.data(), 12, true, h, offset), RtpReceiveCheck::Accepted);
  EXPECT_EQ(h.payloadLength, 0u);
}

// The payload behind an extension header and before padding: `tail` follows the fixed header.
struct PaddedCase {
  const char* name;
  uint8_t first;
  // Bytes appended after the fixed header: any extension, the payload, then any padding.
  std::vector<uint8_t> tail;
  RtpReceiveCheck check;
  size_t offset;   // where the payload starts, when accepted
  uint32_t length;  // its bytes
};

TEST(RtpReceive, ExtensionIsSkippedAndPaddingRemovedWithinTheDatagram) {
  using C = RtpReceiveCheck;
  // Traced: "TwoWords" skips 4 + 8 extension bytes, so the payload starts at 24 and leaves 14 - 12
  // = 2 bytes. "ExtensionAndPadding" starts at 20 and has 4 bytes behind it, whose last byte
  // removes 2. A count of 5 there would reach into the extension and is refused.
  const std::vector<PaddedCase> cases = {
      // Extension: a profile word, a length in 32-bit words, the words.
      {"EmptyExtension", 0x90, {0xBE, 0xDE, 0, 0, 5, 6, 7}, C::Accepted, 16, 3},
      {"TwoWords", 0x90, {0xBE, 0xDE, 0, 2, 1, 1, 1, 1, 2, 2, 2, 2, 5, 6}, C::Accepted, 24, 2},
      {"ExtensionToTheEnd", 0x90, {0xBE, 0xDE, 0, 1, 1, 1, 1, 1}, C::Accepted, 20, 0},
      {"OneWordPastTheEnd", 0x90, {0xBE, 0xDE, 0, 2, 1, 1, 1, 1, 2, 2, 2}, C::ExtensionPastEnd, 0, 0},
      {"LongestLengthPastTheEnd", 0x90, {0xBE, 0xDE, 0xFF, 0xFF, 1, 1, 1, 1}, C::ExtensionPastEnd, 0, 0},
      {"NoRoomForTheLength", 0x90, {0xBE, 0xDE, 0}, C::ExtensionPastEnd, 0, 0},
      {"NoExtensionAtAll", 0x90, {}, C::ExtensionPastEnd, 0, 0},
      // Padding: the last byte counts it, itself included.
      {"TwoBytesOfPadding", 0xA0, {5, 6, 7, 0, 2}, C::Accepted, 12, 3},
      {"AllPadding", 0xA0, {0, 0, 3}, C::Accepted, 12, 0},
      {"OneMoreThanThePayload", 0xA0, {0, 0, 4}, C::PaddingPastEnd, 0, 0},
      {"CountOfTheLargestByte", 0xA0, {5, 6, 0xFF}, C::PaddingPastEnd, 0, 0},
      {"NoByteToCount", 0xA0, {}, C::PaddingPastEnd, 0, 0},
      {"CountZeroRemovesNothing", 0xA0, {5, 6, 0}, C::Accepted, 12, 3},
      // Both: the padding is counted within what follows the extension.
      {"ExtensionAndPadding", 0xB0, {0xBE, 0xDE, 0, 1, 1, 1, 1, 1, 5, 6, 7, 2}, C::Accepted, 20, 2},
      {"PaddingIntoTheExtension", 0xB0, {0xBE, 0xDE, 0, 1, 1, 1, 1, 1, 5, 6, 7, 5}, C::PaddingPastEnd, 0, 0},
      {"NoByteBehindTheExtension", 0xB0, {0xBE, 0xDE, 0, 0}, C::PaddingPastEnd, 0, 0},
  };
  for (const PaddedCase& c : cases) {
    // The fixed header takes the case's first byte, type 100 and sequence 9.
    std::vector<uint8_t> d{c.first, 0x64, 0, 9, 0, 0, 0, 1, 9, 9, 9, 9};
    d.insert(d.end(), c.tail.begin(), c.tail.end());
    RtpHeader h;
    // Both outputs are preset to 0xEEEE, so an accepted case shows the parser wrote them.
    h.payloadLength = 0xEEEE;
    size_t offset = 0xEEEE;
    ASSERT_EQ(ParseRtpDatagram(d.data(), d.size(), true, h, offset), c.check) << c.name;
    if (c.check != C::Accepted) continue;
    EXPECT_EQ(offset, c.offset) << c.name;
    EXPECT_EQ(h.payloadLength, c.length) << c.name;
    EXPECT_EQ(h.sequence, 9) << c.name;
  }
}

TEST(RtpReceive, WhatIsSentParsesBackToTheSameHeader) {
  RtpSendCounters counters;
  counters.sequence = 4242;
  counters.timestamp = 77;
  // Sequence and timestamp are preset, and since each send writes the counters before advancing
  // them, 4242 and 77 are what should parse back.
  const auto datagram = Send(counters, 164, PT_LINEAR16, 1);
  RtpHeader h;
  size_t offset = 0;
  ASSERT_EQ(ParseRtpDatagram(datagram.data(), datagram.size(), true, h, offset), RtpReceiveCheck::Accepted);
  EXPECT_EQ(offset, 12u);
  EXPECT_EQ(h.payloadType, PT_LINEAR16);
  EXPECT_EQ(h.marker, 1);
  EXPECT_EQ(h.sequence, 4242);
  EXPECT_EQ(h.timestamp, 77u);
  EXPECT_EQ(h.payloadLength, 164u);
}

TEST(Ssrc, MixesAddressTicksProcessAndThreadInThirtyTwoBits) {
  // 127.0.0.1 as the address table holds it, 2 ms, process 0x10, thread 3, worked by hand:
  //   P AND A = 0x00000010; XOR T<<16 (0x00020000) = 0x00020010; OR I<<24 (0x03000000) = 0x03020010
  //   ((T<<8) OR A) = 0x0100027F, <<8 = 0x00027F00 (0x01 is lost); 0x03020010 XOR that = 0x03007F10
  //   (P<<16) OR I = 0x00100003; 0x03007F10 XOR that = 0x03107F13
  EXPECT_EQ(MakeSsrc(0x0100007F, 0x00000002, 0x00000010, 0x00000003), 0x03107F13u);
  // 192.168.0.1 (0x0100A8C0), 0x12345678 ms, process 0x1F40, thread 0xABC:
  //   P AND A = 0x00000840; XOR 0x56780000 = 0x56780840; OR 0xBC000000 (0xABC<<24, 0xA lost) = 0xFE780840
  //   (0x34567800 OR 0x0100A8C0) = 0x3556F8C0, <<8 = 0x56F8C000; 0xFE780840 XOR that = 0xA880C840
  //   (P<<16) OR I = 0x1F400ABC; 0xA880C840 XOR that = 0xB7C0C2FC
  EXPECT_EQ(MakeSsrc(0x0100A8C0, 0x12345678, 0x00001F40, 0x00000ABC), 0xB7C0C2FCu);
  // With all four inputs zero, every step of the formula stays zero.
  EXPECT_EQ(MakeSsrc(0, 0, 0, 0), 0u);
  // Bits shifted out are lost, not carried.
  EXPECT_EQ(MakeSsrc(0, 0x00010000, 0, 0), 0u);
  // With only the address set, the first line gives 0, the second gives A << 8, and the third XORs
  // with 0, so the result is the address shifted left by 8.
  EXPECT_EQ(MakeSsrc(SSRC_FALLBACK, 0, 0, 0), SSRC_FALLBACK << 8);
}

TEST(SessionDescription, ElevenLinesWithTheTextsGiven) {
  SessionParams p;
  p.channel = 0;
  p.speakerDevice = 1;
  CopyDeviceName(p.speakerName, L"Speakers");
  p.micDevice = 0;
  CopyDeviceName(p.micName, L"Mic");
  p.packetsizeSpk = 20;
  p.packetsizeMic = 20;
  p.jitterDelay = 3;
  p.jitterSize = 10;
  p.audioPort = 5004;
  // The first line is SESSION, then one tab-indented line per setting between braces, with no
  // newline after the closing brace.
  EXPECT_EQ(DescribeSession(p),
            L"SESSION\n{\n\tChannel=0\n\tSpeaker = 1 - Speakers\n\tMic = 0 - Mic\n"
            L"\tBlockSz Speaker=20\n\tBlockSz Mic=20\n\tJitterDelay=3\n\tJitterSize=10\n"
            L"\tAudioPort=5004\n}");
  // The jitter delay prints signed, and a block size beyond the int range prints as unsigned.
  p.jitterDelay = -2;
  p.packetsizeMic = 4000000000u;
  const std::wstring text = DescribeSession(p);
  EXPECT_NE(text.find(L"JitterDelay=-2\n"), std::wstring::npos);
  EXPECT_NE(text.find(L"BlockSz Mic=4000000000\n"), std::wstring::npos);
}

TEST(SessionDescription, PortIsTwiceTheChannelPlusTheAudioPortIn16Bits) {
  SessionParams p;
  p.audioPort = 70000;
  // (2 * 0 + 70000) mod 65536 = 4464, with the channel left at its default.
  EXPECT_EQ(SessionPort(p), 4464);
  p.channel = 3;
  p.audioPort = 5004;
  // 2 * 3 + 5004 = 5010.
  EXPECT_EQ(SessionPort(p), 5010);
}

TEST(SessionDescription, DeviceNamesAreCutAt255Characters) {
  SessionParams p;
  const std::wstring longName(300, L'x');
  // Only the first 255 of the 300 characters are kept.
  CopyDeviceName(p.micName, longName.c_str());
  EXPECT_EQ(std::wstring(p.micName), longName.substr(0, 255));
  // A null source leaves an empty name.
  CopyDeviceName(p.micName, nullptr);
  EXPECT_EQ(std::wstring(p.micName), L"");
}

}  // namespace
