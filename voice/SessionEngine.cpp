/*
 * Drives a voice session's receive and transmit decisions. OnPacket gates on audioOn, reports that
 * audio is arriving at most every RX_ALIVE_SECONDS, drops everything while ptt is set, and
 * otherwise files the packet in the jitter buffer, playing the front packet only when the buffer
 * says it is ready. PlayFront decodes by payload type and plays through PlaySamples, which also
 * remembers the type as txPayloadType, so BuildTransmit answers in the type last played.
 * SetPlayback resets the receive state. On the transmit side, MeasureCaptured decides whether a
 * block is sent and BuildTransmit packs it.
 */
#include "SessionEngine.h"

#include "AlawCodec.h"
#include "VoiceConstants.h"

namespace kvt::voice {
namespace {

// Produces the text followed by the decimal value, e.g. "Playing 42".
std::wstring Numbered(const wchar_t* text, int64_t value) { return text + std::to_wstring(value); }

std::wstring FrameLengthLine(uint32_t len) { return Numbered(L"RX: Frame length ", len) + L" not supported"; }

// The sub-header's four bytes followed by the A-law bytes of the block.
void PrependSubHeader(bool soundOn, uint32_t count, std::vector<uint8_t>& payload) {
  // The caller must size the payload to hold this sub-header first, as BuildTransmit does.
  payload[0] = 0x00;
  payload[1] = static_cast<uint8_t>(SUBHEADER_FLAGS | (soundOn ? SUBHEADER_SOUND_ON : 0));
  // The count is stored low byte first in 16 bits, e.g. 320 gives 0x40 then 0x01.
  payload[2] = static_cast<uint8_t>(count & 0xFF);
  payload[3] = static_cast<uint8_t>((count >> 8) & 0xFF);
}

}  // namespace

void SessionEngine::OnPacket(const RtpHeader& header, const uint8_t* payload) {
  if (!audioOn) {
    sink_.Log(L"Rx data called. RX disabled");
    return;
  }
  // The timer moves only when the report succeeds, so with no status callback the report is tried
  // again on every packet.
  if (sink_.Seconds() >= lastAliveTime_ + RX_ALIVE_SECONDS && sink_.Report(RTP_STATUS_RX_ALIVE)) {
    lastAliveTime_ = sink_.Seconds();
  }
  // While push-to-talk is held, incoming audio is discarded: the buffer is emptied and this packet
  // is not kept either.
  if (ptt) {
    buffer_.Empty();
    return;
  }
  // Only a Ready insert plays; a held packet waits for a later one to free it.
  if (!InsertPacket(header, payload)) return;
  PlayFront();
}

bool SessionEngine::InsertPacket(const RtpHeader& header, const uint8_t* payload) {
  switch (buffer_.Put(header, payload, jitterDelay_, jitterSize_)) {
    case JitterBuffer::Insert::Ready:
      return true;
    case JitterBuffer::Insert::Held:
      return false;
    case JitterBuffer::Insert::Full:
      sink_.Log(L"RxJitterbuf full. Packet dropped");
      return false;
    case JitterBuffer::Insert::TooOld:
      sink_.Log(L"Packet to old");
      return false;
    case JitterBuffer::Insert::Duplicate:
      sink_.Log(L"Duplicate packet");
      return false;
  }
  return false;
}

void SessionEngine::PlayFront() {
  const RtpPacket& front = buffer_.Front();
  const std::vector<uint8_t>& audio = front.audio;
  const auto len = static_cast<uint32_t>(audio.size());
  const uint8_t type = front.header.payloadType;
  if (len == 0) {
    // Only the sub-header: nothing to play, but the packet leaves so the ones behind it play.
    sink_.Log(L"No packets to play");
    // Removing the front is what lets the later packets reach playout.
    buffer_.TakeFront();
    return;
  }
  // Pre-increment with > logs once every 251 packets: the count reaches 251, a line is logged, and
  // the count restarts at 0.
  if (++playedCount_ > PLAYING_LINE_EVERY) {
    sink_.Log(Numbered(L"Playing ", front.header.sequence));
    playedCount_ = 0;
  }
  if (type == PT_PCMA) {
    // PCMA takes only 160 bytes, while the other two types take 160 or 320; a wrong length is
    // logged and the packet is still removed below.
    if (len != 160) {
      sink_.Log(FrameLengthLine(len));
    } else {
      decoded_.resize(len);
      AlawDecodeInto(audio.data(), len, decoded_.data());
      PlaySamples(decoded_.data(), len, PT_PCMA);
    }
  } else if (type == PT_ALAW || type == PT_LINEAR16) {
    if (len != 160 && len != 320) {
      sink_.Log(FrameLengthLine(len));
    } else if (type == PT_ALAW) {
      decoded_.resize(len);
      AlawDecodeInto(audio.data(), len, decoded_.data());
      PlaySamples(decoded_.data(), len, PT_ALAW);
    } else {
      // Little-endian samples; an odd last byte is no sample.
      decoded_.resize(len / 2);
      for (uint32_t k = 0; k < len / 2; ++k) {
        // Little-endian bytes: 0x34 then 0x12 give sample 0x1234.
        decoded_[k] = static_cast<int16_t>(audio[2 * k] | (audio[2 * k + 1] << 8));
      }
      PlaySamples(decoded_.data(), len / 2, PT_LINEAR16);
    }
  } else if (type == PT_QZ707) {
    sink_.Log(L"RX: QZ707 not supported");
    ReportUnsupported();
  } else {
    sink_.Log(Numbered(L"RX: Unknown payload ", type));
    ReportUnsupported();
  }
  // Every branch with audio ends here, so packets of unsupported type or wrong length also leave
  // the buffer.
  buffer_.TakeFront();
}

void SessionEngine::PlaySamples(const int16_t* samples, uint32_t count, int32_t payloadType) {
  speakerLevel.store(1.0f - ComputeLevel(samples, count / 2));
  sink_.Play(samples, count);
  // Whatever type played last becomes the type BuildTransmit stamps on outgoing audio.
  txPayloadType = payloadType;
}

void SessionEngine::ReportUnsupported() {
  if (unsupportedReported_) return;
  // The flag is set only on a successful report and is cleared by SetPlayback, so there is at most
  // one report per playback switch while a callback exists.
  if (sink_.Report(RTP_STATUS_UNSUPPORTED_PAYLOAD)) unsupportedReported_ = true;
}

void SessionEngine::SetPlayback(bool on) {
  const bool previous = audioOn;
  audioOn = on;
  // The log line and the output switch happen only on a change; the reset below runs on every
  // call.
  if (previous != on) {
    sink_.Log(on ? L"Start Playback" : L"Stop Playback");
    sink_.SwitchOutput(on);
  }
  buffer_.Empty();
  unsupportedReported_ = false;
  // The alive timer restarts and an alive report goes out at once, so the first report after a
  // switch is not held back.
  lastAliveTime_ = sink_.Seconds();
  sink_.Report(RTP_STATUS_RX_ALIVE);
}

bool SessionEngine::MeasureCaptured(const int16_t* samples, uint32_t count) {
  if (!micOn) return false;
  // A block without a whole sample has no level and nothing to send.
  if (count == 0) return false;
  micLevel.store(1.0f - ComputeLevel(samples, count));
  return true;
}

void SessionEngine::BuildTransmit(const int16_t* samples, uint32_t count, uint32_t soundOnValue,
                                  RtpHeader& header, std::vector<uint8_t>& payload) {
  // Only 0 and 1 are logged; any other value switches sound off silently.
  if (soundOnValue == 1 && !soundOn) sink_.Log(L"Sound = ON");
  if (soundOnValue == 0 && soundOn) sink_.Log(L"Sound = OFF");
  soundOn = soundOnValue == 1;
  // There is one A-law byte per sample after the 4-byte sub-header.
  payload.resize(AUDIO_SUBHEADER_SIZE + count);
  PrependSubHeader(soundOn, count, payload);
  AlawEncodeInto(samples, count, payload.data() + AUDIO_SUBHEADER_SIZE);
  // The header is reset, so the marker is false; the sequence and timestamp come from the socket's
  // counters when the datagram is sent.
  header = RtpHeader{};
  // Only the low 8 bits of txPayloadType are used.
  header.payloadType = static_cast<uint8_t>(txPayloadType & 0xFF);
  header.payloadLength = AUDIO_SUBHEADER_SIZE + count;
}

}  // namespace kvt::voice
