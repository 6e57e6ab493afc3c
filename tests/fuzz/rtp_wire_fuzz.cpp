// RTP datagrams: parsing any bytes reads none past them and either accepts with the header the wire
// holds (the payload past any extension and short of any padding) or refuses with the first failed
// check, in the socket's order; what the send side builds
// parses back to the same header and payload, and its refusals write nothing and move no counter.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "AlawCodec.h"
#include "FuzzCheck.h"
#include "RtpPacket.h"
#include "RtpWire.h"
#include "SessionEngine.h"
#include "VoiceConstants.h"

using namespace kvt::voice;

namespace {

// Filled into the build buffer so that any byte a refused build writes, or a sent build writes
// past its size, shows as a changed canary.
constexpr uint8_t kCanary = 0xA7;

// Every field is set to a value the parser has to leave alone when it refuses; CheckParse compares
// the header against a fresh Marked() after each refusal.
RtpHeader Marked() {
  RtpHeader h;
  h.payloadType = 0xEE;
  h.marker = 0xEE;
  h.timestamp = 0xEEEEEEEE;
  h.sequence = 0xEEEE;
  h.payloadLength = 0xEEEEEEEE;
  return h;
}

bool SameHeader(const RtpHeader& a, const RtpHeader& b) {
  return a.payloadType == b.payloadType && a.marker == b.marker && a.timestamp == b.timestamp &&
         a.sequence == b.sequence && a.payloadLength == b.payloadLength;
}

// The log text that ReceiveCheckText must give for each check; CheckParse compares the two with
// wcscmp.
const wchar_t* ExpectedText(RtpReceiveCheck check) {
  switch (check) {
    case RtpReceiveCheck::NotRtpHeader: return L"RtpSocket not an RTP header";
    case RtpReceiveCheck::WrongSource: return L"RtpSocket sourceAddress != m_remoteAddress";
    case RtpReceiveCheck::NotVersion2: return L"RtpSocket !RTP_VERSION_2";
    case RtpReceiveCheck::HasCsrc: return L"RtpSocket RTP_CSRCCOUNT_MASK";
    case RtpReceiveCheck::ExtensionPastEnd: return L"RtpSocket RTP_EXTENSION past the end";
    case RtpReceiveCheck::PaddingPastEnd: return L"RtpSocket RTP_PADDING past the end";
    case RtpReceiveCheck::Accepted: return L"";
  }
  // Reached only for a value that no case names.
  return nullptr;
}

// The receive checks: length, source, version, CSRC count, extension, padding, in that order.
// An extension header (a profile word, then its length in 32-bit words) follows the fixed header
// and is no payload; padding ends the datagram, its last byte counting it.
void CheckParse(const uint8_t* datagram, size_t size, bool fromBox) {
  // The model starts as a plain datagram with no extension and no padding. A 20-byte datagram
  // gives offset 12 and length 8; under 12 bytes the length stays 0, so the subtraction never
  // wraps.
  RtpReceiveCheck expected = RtpReceiveCheck::Accepted;
  size_t offset = 12, length = size >= 12 ? size - 12 : 0;
  if (size < 12) expected = RtpReceiveCheck::NotRtpHeader;
  else if (!fromBox) expected = RtpReceiveCheck::WrongSource;
  else if ((datagram[0] >> 6) != 2) expected = RtpReceiveCheck::NotVersion2;
  else if ((datagram[0] & 0x0F) != 0) expected = RtpReceiveCheck::HasCsrc;
  // Bit 0x10 of the first byte flags an extension, and its 4-byte header must fit at bytes 12 to
  // 15.
  if (expected == RtpReceiveCheck::Accepted && (datagram[0] & 0x10)) {
    if (size < 16) {
      expected = RtpReceiveCheck::ExtensionPastEnd;
    } else {
      // The word count is big-endian in bytes 14 and 15. With 2 words the offset is 24, so a
      // datagram needs at least 24 bytes; an offset equal to the size is accepted with an empty
      // payload.
      const size_t words = datagram[14] * 256 + datagram[15];
      offset = 16 + 4 * words;
      if (offset > size) expected = RtpReceiveCheck::ExtensionPastEnd;
      else length = size - offset;
    }
  }
  // Bit 0x20 flags padding, counted by the last byte. A payload region of 12 bytes ending in 3
  // leaves 9; a count of 0 removes nothing, and a count larger than the region is refused.
  if (expected == RtpReceiveCheck::Accepted && (datagram[0] & 0x20)) {
    if (length == 0 || datagram[size - 1] > length) expected = RtpReceiveCheck::PaddingPastEnd;
    else length -= datagram[size - 1];
  }

  // These values are ones a real parse would not normally produce, so a refusal that touched
  // either output is caught.
  RtpHeader header = Marked();
  size_t payloadOffset = 0xABCD;
  const RtpReceiveCheck got = ParseRtpDatagram(datagram, size, fromBox, header, payloadOffset);
  FUZZ_CHECK(got == expected, "check %d, expected %d (size %zu)", static_cast<int>(got),
             static_cast<int>(expected), size);
  const wchar_t* text = ReceiveCheckText(got);
  FUZZ_CHECK(text != nullptr && std::wcscmp(text, ExpectedText(got)) == 0, "log text of check %d",
             static_cast<int>(got));
  // On refusal neither output may change, so the caller can't see a half-parsed header.
  if (got != RtpReceiveCheck::Accepted) {
    FUZZ_CHECK(SameHeader(header, Marked()), "a refused datagram changed the header");
    FUZZ_CHECK(payloadOffset == 0xABCD, "a refused datagram set the payload's place");
    return;
  }
  // The payload type is the low 7 bits of byte 1, and the marker is its top bit.
  FUZZ_CHECK(header.payloadType == (datagram[1] & 0x7F), "payload type");
  FUZZ_CHECK(header.marker == (datagram[1] >> 7), "marker");
  // The sequence is read big-endian from bytes 2 and 3, and the timestamp big-endian from bytes 4
  // to 7.
  FUZZ_CHECK(header.sequence == ((datagram[2] << 8) | datagram[3]), "sequence");
  FUZZ_CHECK(header.timestamp == ((uint32_t{datagram[4]} << 24) | (uint32_t{datagram[5]} << 16) |
                                  (uint32_t{datagram[6]} << 8) | datagram[7]),
             "timestamp");
  FUZZ_CHECK(payloadOffset == offset, "payload at %zu, expected %zu", payloadOffset, offset);
  FUZZ_CHECK(header.payloadLength == length, "payload length %u, expected %zu of %zu", header.payloadLength,
             length, size);
  // This holds for every accepted datagram, so a caller indexing the payload stays inside the
  // input.
  FUZZ_CHECK(payloadOffset + header.payloadLength <= size, "payload past the datagram");
}

void CheckBuild(FuzzedDataProvider& in) {
  RtpHeader header;
  header.payloadType = in.ConsumeIntegral<uint8_t>();
  header.marker = in.ConsumeIntegral<uint8_t>();
  // The builder takes sequence and timestamp from the counters, so these header fields only check
  // that it ignores them.
  header.sequence = in.ConsumeIntegral<uint16_t>();    // never sent: the counters number it
  header.timestamp = in.ConsumeIntegral<uint32_t>();   // likewise
  // Lengths come from several ranges, including any 32-bit value, most of which lie far past
  // RTP_MAX_PAYLOAD.
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: header.payloadLength = in.ConsumeIntegralInRange<uint32_t>(0, 8); break;
    case 1: header.payloadLength = in.ConsumeIntegralInRange<uint32_t>(1390, 1400); break;
    case 2: header.payloadLength = in.ConsumeIntegral<uint32_t>(); break;
    default: header.payloadLength = in.ConsumeIntegralInRange<uint32_t>(0, 1396); break;
  }
  RtpSendCounters counters;
  counters.sequence = in.ConsumeIntegral<uint16_t>();
  counters.timestamp = in.ConsumeIntegral<uint32_t>();
  counters.ssrc = in.ConsumeIntegral<uint32_t>();
  // Kept so the counters can be compared after the build, both for the step a send makes and for
  // refusals that must move nothing.
  const RtpSendCounters before = counters;

  const bool tooLong = header.payloadLength > RTP_MAX_PAYLOAD;
  // The payload exactly as long as the header says (one byte when that is more than may go).
  std::vector<uint8_t> payload(tooLong ? 1 : header.payloadLength);
  for (auto& b : payload) b = in.ConsumeIntegral<uint8_t>();
  std::vector<uint8_t> datagram(RTP_HEADER_SIZE + RTP_MAX_PAYLOAD, kCanary);
  size_t size = 0xABCD;
  const RtpSendResult result = BuildRtpDatagram(header, payload.data(), counters, datagram.data(), size);

  // When both faults hold, TooLong is expected, so the length is checked before the type.
  if (tooLong || header.payloadType > 127) {
    FUZZ_CHECK(result == (tooLong ? RtpSendResult::TooLong : RtpSendResult::InvalidPayload),
               "refusal %d for length %u, type %u", static_cast<int>(result), header.payloadLength,
               header.payloadType);
    FUZZ_CHECK(counters.sequence == before.sequence && counters.timestamp == before.timestamp &&
                   counters.ssrc == before.ssrc,
               "a refusal moved the counters");
    for (uint8_t b : datagram) FUZZ_CHECK(b == kCanary, "a refusal wrote the datagram");
    FUZZ_CHECK(size == 0xABCD, "a refusal set the size");
    return;
  }
  FUZZ_CHECK(result == RtpSendResult::Sent, "refused %u bytes of type %u", header.payloadLength,
             header.payloadType);
  FUZZ_CHECK(size == 12 + header.payloadLength, "size %zu", size);
  for (size_t i = size; i < datagram.size(); ++i) FUZZ_CHECK(datagram[i] == kCanary, "wrote past %zu", size);
  // 0x80 is version 2 with no padding, no extension and no CSRC.
  FUZZ_CHECK(datagram[0] == 0x80, "first byte %02X", datagram[0]);
  uint32_t ssrc = 0;
  // Bytes 8 to 11 are assembled with byte 11 as the most significant byte, so the SSRC is laid out
  // little-endian, unlike the sequence and timestamp.
  for (int i = 3; i >= 0; --i) ssrc = (ssrc << 8) | datagram[8 + i];
  FUZZ_CHECK(ssrc == before.ssrc, "SSRC not in the host's little-endian order");
  // The sequence wraps at 16 bits, so 0xFFFF steps to 0. The timestamp advances by the payload
  // length with 32-bit unsigned wrap.
  FUZZ_CHECK(counters.sequence == static_cast<uint16_t>(before.sequence + 1), "sequence step");
  FUZZ_CHECK(counters.timestamp == before.timestamp + header.payloadLength, "timestamp step");
  FUZZ_CHECK(counters.ssrc == before.ssrc, "SSRC changed");

  // What was built parses back, from an exact-size copy.
  const std::vector<uint8_t> wire(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(size));
  RtpHeader back;
  size_t offset = 0;
  FUZZ_CHECK(ParseRtpDatagram(wire.data(), wire.size(), true, back, offset) == RtpReceiveCheck::Accepted,
             "own datagram refused");
  FUZZ_CHECK(offset == 12, "own payload at %zu", offset);
  FUZZ_CHECK(back.payloadType == header.payloadType, "type back");
  // Any nonzero marker in the header goes out as the single marker bit, so it parses back as 1.
  FUZZ_CHECK(back.marker == (header.marker ? 1 : 0), "marker back");
  // The header that parses back carries the counters' values from before the send, not the
  // sequence and timestamp placed in the header.
  FUZZ_CHECK(back.sequence == before.sequence, "sequence back");
  FUZZ_CHECK(back.timestamp == before.timestamp, "timestamp back");
  FUZZ_CHECK(back.payloadLength == header.payloadLength, "length back");
  // An empty payload skips memcmp, because the payload vector then has no bytes.
  FUZZ_CHECK(header.payloadLength == 0 ||
                 std::memcmp(wire.data() + 12, payload.data(), header.payloadLength) == 0,
             "payload back");
}

// Records each logged line for comparison; the other sink calls do nothing, with Report always
// succeeding and Seconds always 0.
class LineSink : public SessionSink {
 public:
  void Log(const std::wstring& line) override { lines.push_back(line); }
  bool Report(int32_t) override { return true; }
  void Play(const int16_t*, uint32_t) override {}
  void SwitchOutput(bool) override {}
  int64_t Seconds() override { return 0; }
  std::vector<std::wstring> lines;
};

// Blocks of one session's transmit side: sub-header, A-law, header, datagram, and back through
// the receive side to the audio bytes a box would play.
void CheckTransmit(FuzzedDataProvider& in) {
  LineSink sink;
  SessionEngine engine(sink, 0, 100);
  RtpSendCounters counters;
  bool soundOn = false;
  // One to four blocks share one engine and one set of counters, so the sound state and the
  // sequence carry from block to block.
  for (int block = in.ConsumeIntegralInRange(1, 4); block > 0; --block) {
    static const int32_t types[] = {PT_PCMA, PT_ALAW, PT_LINEAR16};
    // The type is either a named one or any 32-bit value, so truncation to the low byte is
    // reached.
    engine.txPayloadType = in.ConsumeBool() ? types[in.ConsumeIntegralInRange(0, 2)] : in.ConsumeIntegral<int32_t>();
    // Only 1 counts as sound on. A 2 while on turns sound off without logging "Sound = OFF", which
    // only a 0 logs.
    const uint32_t value = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 2) : in.ConsumeIntegral<uint32_t>();
    const uint32_t count = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 400)
                                            : in.ConsumeIntegralInRange<uint32_t>(1388, 1400);
    std::vector<int16_t> samples(count);
    for (auto& v : samples) v = in.ConsumeIntegral<int16_t>();

    sink.lines.clear();
    RtpHeader header;
    std::vector<uint8_t> payload;
    engine.BuildTransmit(samples.data(), count, value, header, payload);
    std::vector<std::wstring> lines;
    if (value == 1 && !soundOn) lines.push_back(L"Sound = ON");
    if (value == 0 && soundOn) lines.push_back(L"Sound = OFF");
    soundOn = value == 1;
    FUZZ_CHECK(sink.lines == lines, "SoundOn lines for %u", value);
    // The 4-byte sub-header is 0x00, then 0x82 with sound on or 0x80 otherwise, then the sample
    // count little-endian in two bytes; 300 samples give 2C 01.
    FUZZ_CHECK(payload.size() == 4 + count, "payload of %zu bytes for %u samples", payload.size(), count);
    FUZZ_CHECK(payload[0] == 0x00 && payload[1] == (soundOn ? 0x82 : 0x80) && payload[2] == (count & 0xFF) &&
                   payload[3] == ((count >> 8) & 0xFF),
               "sub-header %02X %02X %02X %02X", payload[0], payload[1], payload[2], payload[3]);
    // The sub-header is followed by one A-law byte per sample.
    const std::vector<uint8_t> alaw = AlawEncode(samples);
    FUZZ_CHECK(std::equal(alaw.begin(), alaw.end(), payload.begin() + 4), "A-law bytes");
    // The header type is the low byte of txPayloadType, so 0x1FF becomes 0xFF, which is over 127
    // and must be refused below.
    FUZZ_CHECK(header.payloadType == static_cast<uint8_t>(engine.txPayloadType & 0xFF) && header.marker == 0 &&
                   header.payloadLength == 4 + count,
               "transmit header");

    std::vector<uint8_t> datagram(RTP_HEADER_SIZE + RTP_MAX_PAYLOAD);
    size_t size = 0;
    // Captured before the build, because a successful build advances the counter.
    const uint16_t sequence = counters.sequence;
    const RtpSendResult sent = BuildRtpDatagram(header, payload.data(), counters, datagram.data(), size);
    if (header.payloadLength > RTP_MAX_PAYLOAD || header.payloadType > 127) {
      FUZZ_CHECK(sent != RtpSendResult::Sent, "a block of %u samples, type %u, was sent", count, header.payloadType);
      continue;
    }
    FUZZ_CHECK(sent == RtpSendResult::Sent, "a block of %u samples was refused", count);
    // Trimmed to the built size so the parser sees exactly the datagram.
    datagram.resize(size);
    RtpHeader back;
    size_t offset = 0;
    FUZZ_CHECK(ParseRtpDatagram(datagram.data(), size, true, back, offset) == RtpReceiveCheck::Accepted,
               "block refused");
    FUZZ_CHECK(back.sequence == sequence && back.payloadType == header.payloadType &&
                   back.payloadLength == header.payloadLength,
               "block header back");
    RtpPacket packet;
    // Given the parsed header and the payload start, the packet's audio must be the A-law bytes
    // without the sub-header.
    packet.Set(back, datagram.data() + offset);
    FUZZ_CHECK(packet.audio == alaw, "audio back: %zu bytes of %zu", packet.audio.size(), alaw.size());
  }
}

// MakeSsrc is recomputed in 64 bits with each shift masked to 32 bits, so bits pushed past bit 31
// are lost, as in 32-bit unsigned shifts; i << 24 keeps only the low byte of i.
void CheckSsrc(FuzzedDataProvider& in) {
  const uint32_t a = in.ConsumeIntegral<uint32_t>(), t = in.ConsumeIntegral<uint32_t>();
  const uint32_t p = in.ConsumeIntegral<uint32_t>(), i = in.ConsumeIntegral<uint32_t>();
  const uint64_t mask = 0xFFFFFFFFu;  // shifts in 64 bits, cut to 32: what leaves is lost
  const uint64_t left = ((p & a) ^ ((uint64_t{t} << 16) & mask)) | ((uint64_t{i} << 24) & mask);
  const uint64_t middle = (((((uint64_t{t} << 8) & mask) | a) << 8) & mask);
  const uint64_t right = ((uint64_t{p} << 16) & mask) | i;
  FUZZ_CHECK(MakeSsrc(a, t, p, i) == static_cast<uint32_t>(left ^ middle ^ right), "SSRC");
}

}  // namespace

// The raw input is parsed first, before the provider consumes it. The same bytes then drive the
// build, SSRC and transmit checks in turn, each taking what the one before left.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input itself as a received datagram (libFuzzer's buffer is exactly `size` bytes).
  CheckParse(data, size, true);
  // The same bytes from any other sender must stop at WrongSource, unless they are under 12 bytes.
  CheckParse(data, size, false);
  FuzzedDataProvider in(data, size);
  CheckBuild(in);
  CheckSsrc(in);
  CheckTransmit(in);
  return 0;
}
