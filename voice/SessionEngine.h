// What a voice session decides on its own, without devices or sockets: the receive side (jitter
// buffer, playout by payload type, alive and unsupported-payload reports), the playback switch's
// bookkeeping, and the transmit side's block (level, "SoundOn" flag, sub-header, A-law).
// Platform-free; the session's Windows side gives it a sink for lines, reports and sound.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "JitterBuffer.h"
#include "RtpPacket.h"

namespace kvt::voice {

class SessionSink {
 public:
  virtual void Log(const std::wstring& line) = 0;
  // Reports a status; false when the client gave no status callback.
  virtual bool Report(int32_t code) = 0;
  // One decoded block for the output device.
  virtual void Play(const int16_t* samples, uint32_t count) = 0;
  // The output device's side of the playback switch.
  virtual void SwitchOutput(bool on) = 0;
  // Seconds of a clock that only moves forward.
  virtual int64_t Seconds() = 0;

 protected:
  ~SessionSink() = default;
};

class SessionEngine {
 public:
  SessionEngine(SessionSink& sink, int32_t jitterDelay, int32_t jitterSize)
      : sink_(sink), jitterDelay_(jitterDelay), jitterSize_(jitterSize) {}

  // One accepted datagram: `payload` holds header.payloadLength bytes.
  void OnPacket(const RtpHeader& header, const uint8_t* payload);
  void SetPlayback(bool on);

  // One captured block: measured (when it holds a sample) while the microphone is on.
  // False when nothing is to be sent for it.
  bool MeasureCaptured(const int16_t* samples, uint32_t count);
  // Builds the header and payload of one block to send; `soundOnValue` is the registry value.
  void BuildTransmit(const int16_t* samples, uint32_t count, uint32_t soundOnValue,
                     RtpHeader& header, std::vector<uint8_t>& payload);

  const JitterBuffer& buffer() const { return buffer_; }

  std::atomic<float> micLevel{0.0f};
  std::atomic<float> speakerLevel{0.0f};
  int32_t txPayloadType = PT_ALAW;
  bool audioOn = false;
  bool micOn = false;
  bool ptt = false;
  bool soundOn = false;

 private:
  bool InsertPacket(const RtpHeader& header, const uint8_t* payload);
  void PlayFront();
  void PlaySamples(const int16_t* samples, uint32_t count, int32_t payloadType);
  void ReportUnsupported();

  SessionSink& sink_;
  const int32_t jitterDelay_;
  const int32_t jitterSize_;
  JitterBuffer buffer_;
  int32_t playedCount_ = 0;
  int64_t lastAliveTime_ = 0;
  bool unsupportedReported_ = false;
  std::vector<int16_t> decoded_;
};

}  // namespace kvt::voice
