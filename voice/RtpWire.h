// RTP datagrams as they travel to and from the box: the 12-byte fixed header (version 2, no
// padding, extension or CSRC entries when sent), then the payload. A received datagram may carry
// an extension header after the fixed one and padding after the payload; neither is audio.
// Platform-free.
#pragma once

#include <cstddef>
#include <cstdint>

#include "RtpPacket.h"
#include "VoiceConstants.h"

namespace kvt::voice {

// What one sending socket numbers its datagrams with.
struct RtpSendCounters {
  uint16_t sequence = 1;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
};

enum class RtpSendResult { Sent, TooLong, InvalidPayload };

// Builds header and payload into `datagram` (room for RTP_HEADER_SIZE + RTP_MAX_PAYLOAD bytes)
// and advances the counters: sequence by 1, timestamp by the payload's bytes. A refusal writes
// nothing and leaves the counters. `size` gets the datagram's length.
RtpSendResult BuildRtpDatagram(const RtpHeader& header, const uint8_t* payload,
                               RtpSendCounters& counters, uint8_t* datagram, size_t& size);

enum class RtpReceiveCheck {
  Accepted,
  NotRtpHeader,
  WrongSource,
  NotVersion2,
  HasCsrc,
  ExtensionPastEnd,
  PaddingPastEnd,
};

// Checks one received datagram in the order the log texts name, `fromBox` telling whether its
// source address is the box's. On acceptance fills `header` and `payloadOffset`: the payload
// follows the fixed header and any extension header, and its length leaves out any padding.
RtpReceiveCheck ParseRtpDatagram(const uint8_t* datagram, size_t size, bool fromBox,
                                 RtpHeader& header, size_t& payloadOffset);

// The log text of a failed check.
const wchar_t* ReceiveCheckText(RtpReceiveCheck check);

// The SSRC from the host's first IPv4 address as its table holds it (the fallback when there is
// none), the milliseconds since system start, the process id and the thread id.
uint32_t MakeSsrc(uint32_t address, uint32_t ticks, uint32_t processId, uint32_t threadId);

}  // namespace kvt::voice
