/*
 * Turns an RtpHeader and its payload into a datagram for the wire and a received datagram back
 * into a header and a payload position. BuildRtpDatagram writes the fixed header from the socket's
 * send counters and then advances them, so each datagram sent gets the next number.
 * ParseRtpDatagram runs its checks in a fixed order, asks ExtensionBytes how far an extension
 * header reaches, and leaves any trailing padding out of the payload length. ReceiveCheckText
 * gives each refusal its log line, and MakeSsrc mixes four numbers into one 32-bit identifier.
 */
#include "RtpWire.h"

#include <cstring>

namespace kvt::voice {

RtpSendResult BuildRtpDatagram(const RtpHeader& header, const uint8_t* payload,
                               RtpSendCounters& counters, uint8_t* datagram, size_t& size) {
  // Both refusals return before anything is written, so a refused send leaves the datagram and the
  // counters untouched.
  if (header.payloadLength > RTP_MAX_PAYLOAD) return RtpSendResult::TooLong;
  if (header.payloadType > 127) return RtpSendResult::InvalidPayload;
  // Version 2 in the top two bits; the padding bit, the extension bit and the CSRC count are all
  // zero.
  datagram[0] = 0x80;
  // The marker takes the top bit; the check above keeps the payload type out of that bit.
  datagram[1] = static_cast<uint8_t>(header.payloadType | (header.marker ? 0x80 : 0));
  // The sequence goes most significant byte first, e.g. 0x0102 gives 0x01 then 0x02.
  datagram[2] = static_cast<uint8_t>(counters.sequence >> 8);
  datagram[3] = static_cast<uint8_t>(counters.sequence);
  for (int i = 0; i < 4; ++i) {
    datagram[4 + i] = static_cast<uint8_t>(counters.timestamp >> (24 - 8 * i));
    // For example, SSRC 0x11223344 is written as 44 33 22 11, whereas the timestamp is written
    // most significant byte first.
    datagram[8 + i] = static_cast<uint8_t>(counters.ssrc >> (8 * i));  // as the host holds it
  }
  // An empty payload skips the copy, so a null payload pointer never reaches memcpy.
  if (header.payloadLength) std::memcpy(datagram + RTP_HEADER_SIZE, payload, header.payloadLength);
  size = RTP_HEADER_SIZE + header.payloadLength;
  // The cast wraps 65535 to 0.
  counters.sequence = static_cast<uint16_t>(counters.sequence + 1);
  // Unsigned arithmetic wraps the timestamp at 2^32.
  counters.timestamp += header.payloadLength;
  return RtpSendResult::Sent;
}

namespace {

// The extension's bytes after the fixed header: a profile word, a length in 32-bit words, then
// that many words; 0 without the extension bit. May be more than the datagram holds.
size_t ExtensionBytes(const uint8_t* datagram, size_t size) {
  if (!(datagram[0] & RTP_EXTENSION_BIT)) return 0;
  // Too short for the length: the extension's own header runs past the end.
  if (size - RTP_HEADER_SIZE < RTP_EXTENSION_HEADER_SIZE) return RTP_EXTENSION_HEADER_SIZE;
  // The length is big-endian in bytes 2 and 3 of the extension header; for example, 3 words give 4
  // + 12 = 16 bytes.
  const size_t words = (size_t{datagram[RTP_HEADER_SIZE + 2]} << 8) | datagram[RTP_HEADER_SIZE + 3];
  return RTP_EXTENSION_HEADER_SIZE + 4 * words;
}

}  // namespace

RtpReceiveCheck ParseRtpDatagram(const uint8_t* datagram, size_t size, bool fromBox,
                                 RtpHeader& header, size_t& payloadOffset) {
  // Checked first, so reading byte 0 stays in bounds and the size - RTP_HEADER_SIZE subtractions
  // below cannot wrap.
  if (size < RTP_HEADER_SIZE) return RtpReceiveCheck::NotRtpHeader;
  if (!fromBox) return RtpReceiveCheck::WrongSource;
  if ((datagram[0] & 0xC0) != 0x80) return RtpReceiveCheck::NotVersion2;
  // The low four bits are the CSRC count, and any CSRC entry is refused.
  if ((datagram[0] & 0x0F) != 0) return RtpReceiveCheck::HasCsrc;
  const size_t extension = ExtensionBytes(datagram, size);
  // For example, a 20-byte datagram whose extension claims 16 bytes leaves only 8 bytes after the
  // fixed header, so it is refused.
  if (extension > size - RTP_HEADER_SIZE) return RtpReceiveCheck::ExtensionPastEnd;
  size_t payload = size - RTP_HEADER_SIZE - extension;
  if (datagram[0] & RTP_PADDING_BIT) {
    // The last byte counts the padding, itself included.
    if (payload == 0 || datagram[size - 1] > payload) return RtpReceiveCheck::PaddingPastEnd;
    payload -= datagram[size - 1];
  }
  header.payloadType = datagram[1] & 0x7F;
  header.marker = datagram[1] >> 7;
  header.sequence = static_cast<uint16_t>((datagram[2] << 8) | datagram[3]);
  header.timestamp = (uint32_t{datagram[4]} << 24) | (uint32_t{datagram[5]} << 16) |
                     (uint32_t{datagram[6]} << 8) | datagram[7];
  header.payloadLength = static_cast<uint32_t>(payload);
  // The offset skips the extension, and the length above excludes the padding, so the callback
  // sees only the payload.
  payloadOffset = RTP_HEADER_SIZE + extension;
  return RtpReceiveCheck::Accepted;
}

const wchar_t* ReceiveCheckText(RtpReceiveCheck check) {
  switch (check) {
    case RtpReceiveCheck::NotRtpHeader:
      return L"RtpSocket not an RTP header";
    case RtpReceiveCheck::WrongSource:
      return L"RtpSocket sourceAddress != m_remoteAddress";
    case RtpReceiveCheck::NotVersion2:
      return L"RtpSocket !RTP_VERSION_2";
    case RtpReceiveCheck::HasCsrc:
      return L"RtpSocket RTP_CSRCCOUNT_MASK";
    case RtpReceiveCheck::ExtensionPastEnd:
      return L"RtpSocket RTP_EXTENSION past the end";
    case RtpReceiveCheck::PaddingPastEnd:
      return L"RtpSocket RTP_PADDING past the end";
    case RtpReceiveCheck::Accepted:
      break;
  }
  // Accepted has no log text, so it gets the empty string.
  return L"";
}

uint32_t MakeSsrc(uint32_t a, uint32_t t, uint32_t p, uint32_t i) {
  // This is pure bit mixing of address, ticks, process id and thread id; bits shifted past 32 are
  // lost.
  return (((p & a) ^ (t << 16)) | (i << 24)) ^ (((t << 8) | a) << 8) ^ ((p << 16) | i);
}

}  // namespace kvt::voice
