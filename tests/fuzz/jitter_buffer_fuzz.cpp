// The jitter buffer and playout: any sequence of packets (sequence numbers, payload types, lengths
// from 0 on) and of playback switches, push-to-talk and clock steps, for jitterDelay and jitterSize
// from their whole range, against a model of the session's receive side kept here. After every step
// the held packets, the last played number and everything the session logged, reported and played
// must be the model's; the model itself checks that no packet is played twice, that played numbers
// move forward while the buffer stays filled, and the bound of the held count.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "AlawCodec.h"
#include "FuzzCheck.h"
#include "SessionEngine.h"
#include "VoiceConstants.h"

using namespace kvt::voice;

namespace {

// What the session hands outside, in order.
struct Event {
  // Unused fields stay 0 or empty, so equality compares only what each kind carries.
  char kind;  // 'L' line, 'R' report, 'P' play, 'S' output switch
  std::wstring line;
  int32_t value = 0;
  std::vector<int16_t> samples;
  bool operator==(const Event& o) const {
    return kind == o.kind && line == o.line && value == o.value && samples == o.samples;
  }
};

Event LineEvent(const std::wstring& line) { return Event{'L', line, 0, {}}; }
Event ReportEvent(int32_t code) { return Event{'R', L"", code, {}}; }
Event SwitchEvent(bool on) { return Event{'S', L"", on ? 1 : 0, {}}; }
Event PlayEvent(std::vector<int16_t> samples) { return Event{'P', L"", 0, std::move(samples)}; }

// The sink and the model share one Clock, so both see the same time and the same availability of
// the report callback.
struct Clock {
  int64_t now = 1000;
  bool hasCallback = true;
};

// Records each call from SessionEngine as an Event, in order. A report is recorded only while the
// clock has a callback, and the return value says whether it was.
class RecordingSink : public SessionSink {
 public:
  explicit RecordingSink(Clock& clock) : clock_(clock) {}
  void Log(const std::wstring& line) override { events.push_back(LineEvent(line)); }
  bool Report(int32_t code) override {
    if (!clock_.hasCallback) return false;
    events.push_back(ReportEvent(code));
    return true;
  }
  void Play(const int16_t* samples, uint32_t count) override {
    events.push_back(PlayEvent(std::vector<int16_t>(samples, samples + count)));
  }
  void SwitchOutput(bool on) override { events.push_back(SwitchEvent(on)); }
  int64_t Seconds() override { return clock_.now; }
  std::vector<Event> events;

 private:
  Clock& clock_;
};

// Ids count up from 1 for each packet pushed, so Take can spot a packet that is played twice.
struct Packet {
  uint64_t id;
  RtpHeader header;
  std::vector<uint8_t> audio;
};

// Forward distance modulo 65536, for example Diff(3, 65534) = 5 and Diff(65534, 3) = 65531.
uint16_t Diff(uint16_t later, uint16_t earlier) { return static_cast<uint16_t>(later - earlier); }

// The session's receive side, written out step by step.
class Model {
 public:
  Model(Clock& clock, int32_t delay, int32_t size) : clock_(clock), delay_(delay), size_(size) {}

  // The line and switch event are emitted only on a change. Every call still empties the buffer,
  // clears the unsupported flag, restarts the alive timer and tries an alive report.
  void SetPlayback(bool on) {
    const bool previous = audioOn;
    audioOn = on;
    if (previous != on) {
      Line(on ? L"Start Playback" : L"Stop Playback");
      events.push_back(SwitchEvent(on));
    }
    Empty();
    unsupportedReported_ = false;
    lastAlive_ = clock_.now;
    Report(RTP_STATUS_RX_ALIVE);
  }

  // With playback off, a packet only logs a line. Otherwise an alive report goes out at most every
  // 5 seconds, and push-to-talk empties the buffer and drops the packet after that check. Only
  // then is the packet inserted, and the front plays when the held count passes the delay.
  void OnPacket(const RtpHeader& h, const uint8_t* payload, uint64_t id) {
    if (!audioOn) {
      Line(L"Rx data called. RX disabled");
      return;
    }
    // The timer moves only when the report went through, so without a callback each packet tries
    // again.
    if (clock_.now >= lastAlive_ + 5 && Report(RTP_STATUS_RX_ALIVE)) lastAlive_ = clock_.now;
    if (ptt) {
      Empty();
      return;
    }
    if (!Insert(h, payload, id)) return;
    PlayFront();
  }

  void Empty() {
    held.clear();
    runOpen_ = false;  // an empty buffer takes any number next
  }

  // held is kept in play order, and events holds what was emitted since the last Compare.
  // txPayloadType follows the type of the last frame played.
  std::vector<Packet> held;
  std::vector<Event> events;
  uint16_t lastPlayed = 0;
  int32_t txPayloadType = PT_ALAW;
  float speakerLevel = 0.0f;
  bool audioOn = false;
  bool ptt = false;

 private:
  void Line(const std::wstring& text) { events.push_back(LineEvent(text)); }
  bool Report(int32_t code) {
    if (!clock_.hasCallback) return false;
    events.push_back(ReportEvent(code));
    return true;
  }

  // The bound is the smaller of size_ and 100, and a size_ of 0 or below refuses every packet. The
  // age test applies only once a packet has played and the buffer is not empty. The insertion walk
  // goes from the back and stops at the first held packet the new one lies ahead of. Example: held
  // 10 and 12 with 11 arriving: Diff(11,12)=65535 moves past 12, Diff(11,10)=1 stops, so the
  // result is 10, 11, 12.
  bool Insert(const RtpHeader& h, const uint8_t* payload, uint64_t id) {
    const auto n = static_cast<int32_t>(held.size());
    if (n >= size_ || n == 100) {
      Line(L"RxJitterbuf full. Packet dropped");
      return false;
    }
    // An empty buffer starts a new run, so the forward-step check does not span the gap.
    if (n == 0) runOpen_ = false;
    // No packet is too old before one has played.
    if (n > 0 && played_ && Diff(h.sequence, static_cast<uint16_t>(lastPlayed + 1)) > 65436) {
      Line(L"Packet to old");
      return false;
    }
    int32_t i = n + 1;
    while (i > 1) {
      const Packet& q = held[i - 2];
      if (q.header.sequence == h.sequence) {
        Line(L"Duplicate packet");
        return false;
      }
      if (Diff(h.sequence, q.header.sequence) < 65436) break;
      --i;
    }
    Packet p{id, h, {}};
    // Audio is the payload after its first four bytes, so a length of 164 stores 160 audio bytes
    // and shorter payloads store none.
    if (h.payloadLength > AUDIO_SUBHEADER_SIZE) p.audio.assign(payload + 4, payload + h.payloadLength);
    held.insert(held.begin() + (i - 1), p);
    FUZZ_CHECK(static_cast<int32_t>(held.size()) <= std::min(std::max(size_, 0), 100), "model bound");
    // A delay of 0 or below plays on every insert.
    return static_cast<int32_t>(held.size()) > delay_;
  }

  // An empty frame logs a line and is taken without playing. Every packet with audio counts toward
  // the "Playing" line, which is logged when the counter passes 250 and then reset. PCMA plays
  // only at 160 bytes, ALAW and LINEAR16 at 160 or 320, and any other type logs and tries the
  // unsupported report, which is sent once per playback switch. The front packet is always taken,
  // whether it played or not.
  void PlayFront() {
    const Packet front = held.front();
    const auto len = static_cast<uint32_t>(front.audio.size());
    if (len == 0) {
      Line(L"No packets to play");
      Take();
      return;
    }
    if (++playedCount_ > 250) {
      Line(L"Playing " + std::to_wstring(front.header.sequence));
      playedCount_ = 0;
    }
    const uint8_t type = front.header.payloadType;
    if (type == PT_PCMA) {
      if (len == 160) Play(AlawDecode(front.audio.data(), len), PT_PCMA);
      else Line(L"RX: Frame length " + std::to_wstring(len) + L" not supported");
    } else if (type == PT_ALAW || type == PT_LINEAR16) {
      if (len != 160 && len != 320) {
        Line(L"RX: Frame length " + std::to_wstring(len) + L" not supported");
      } else if (type == PT_ALAW) {
        Play(AlawDecode(front.audio.data(), len), PT_ALAW);
      } else {
        std::vector<int16_t> samples;
        // Little-endian pairs, so 320 bytes give 160 samples.
        for (uint32_t k = 0; k + 1 < len; k += 2)
          samples.push_back(static_cast<int16_t>(front.audio[k] | (front.audio[k + 1] << 8)));
        Play(samples, PT_LINEAR16);
      }
    } else {
      Line(type == PT_QZ707 ? std::wstring(L"RX: QZ707 not supported")
                            : L"RX: Unknown payload " + std::to_wstring(type));
      if (!unsupportedReported_ && Report(RTP_STATUS_UNSUPPORTED_PAYLOAD)) unsupportedReported_ = true;
    }
    Take();
  }

  void Play(const std::vector<int16_t>& samples, int32_t type) {
    // Compare checks this bit for bit, so the model must make the same ComputeLevel call with half
    // the sample count.
    speakerLevel = 1.0f - ComputeLevel(samples.data(), samples.size() / 2);
    events.push_back(PlayEvent(samples));
    txPayloadType = type;
  }

  // The forward-step check runs only inside a run, that is while the buffer stayed non-empty since
  // the last take. It requires a step from 1 to 65437.
  void Take() {
    const Packet& front = held.front();
    FUZZ_CHECK(taken_.insert(front.id).second, "packet %llu played twice", (unsigned long long)front.id);
    // While the buffer stays filled, each number taken lies ahead of the one before it: never the
    // same, never one of the 98 numbers just behind it.
    if (runOpen_) {
      const uint16_t step = Diff(front.header.sequence, lastPlayed);
      FUZZ_CHECK(step >= 1 && step <= 65437, "played %u after %u", front.header.sequence, lastPlayed);
    }
    lastPlayed = front.header.sequence;
    played_ = true;
    held.erase(held.begin());
    runOpen_ = !held.empty();
  }

  Clock& clock_;
  const int32_t delay_;
  const int32_t size_;
  // played_ is never reset, so the age test of Insert stays on after the first take, even across
  // SetPlayback.
  bool played_ = false;
  bool runOpen_ = false;
  bool unsupportedReported_ = false;
  int32_t playedCount_ = 0;
  int64_t lastAlive_ = 0;
  std::set<uint64_t> taken_;
};

// A quarter of the values are any int32, a quarter fall in 95..105 around the cap of 100, and half
// fall in -2..8, including zero and negatives.
int32_t PickJitterValue(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return in.ConsumeIntegral<int32_t>();
    case 1: return in.ConsumeIntegralInRange<int32_t>(95, 105);
    default: return in.ConsumeIntegralInRange<int32_t>(-2, 8);
  }
}

uint16_t PickSequence(FuzzedDataProvider& in, uint16_t last) {
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0: case 1: return static_cast<uint16_t>(last + 1);
    case 2: return static_cast<uint16_t>(last + in.ConsumeIntegralInRange<int>(-130, 130));
    case 3: return static_cast<uint16_t>(65530 + in.ConsumeIntegralInRange<int>(0, 11));
    default: return in.ConsumeIntegral<uint16_t>();
  }
}

uint8_t PickType(FuzzedDataProvider& in) {
  static const uint8_t known[] = {PT_PCMA, PT_ALAW, PT_QZ707, PT_LINEAR16};
  if (in.ConsumeIntegralInRange(0, 4) == 0) return in.ConsumeIntegralInRange<uint8_t>(0, 127);
  return known[in.ConsumeIntegralInRange(0, 3)];
}

// The listed lengths sit at and around 164 and 324, which give 160 and 320 audio bytes, along with
// small lengths through the subheader. One in six is any length up to 756.
uint32_t PickLength(FuzzedDataProvider& in) {
  static const uint32_t lengths[] = {0, 1, 2, 3, 4, 5, 164, 324, 163, 165, 323, 244, 6};
  if (in.ConsumeIntegralInRange(0, 5) == 0) return in.ConsumeIntegralInRange<uint32_t>(0, 756);
  return lengths[in.ConsumeIntegralInRange<size_t>(0, sizeof lengths / sizeof lengths[0] - 1)];
}

// Compares, then forgets the events compared, so a long input stays linear.
void Compare(const SessionEngine& engine, RecordingSink& sink, Model& model, int32_t size) {
  const JitterBuffer& buffer = engine.buffer();
  FUZZ_CHECK(buffer.heldCount() <= std::min(std::max(size, 0), 100), "held %u over its bound",
             buffer.heldCount());
  FUZZ_CHECK(buffer.heldCount() == model.held.size(), "held %u, model %zu", buffer.heldCount(),
             model.held.size());
  for (uint32_t p = 1; p <= buffer.heldCount(); ++p) {
    const RtpPacket& got = buffer.At(p);
    const Packet& want = model.held[p - 1];
    FUZZ_CHECK(got.header.sequence == want.header.sequence, "position %u holds %u, model %u", p,
               got.header.sequence, want.header.sequence);
    FUZZ_CHECK(got.header.payloadType == want.header.payloadType, "position %u type", p);
    FUZZ_CHECK(got.audio == want.audio, "position %u audio", p);
  }
  FUZZ_CHECK(buffer.lastPlayedSeq() == model.lastPlayed, "last played %u, model %u",
             buffer.lastPlayedSeq(), model.lastPlayed);
  FUZZ_CHECK(sink.events.size() == model.events.size(), "%zu events, model %zu", sink.events.size(),
             model.events.size());
  for (size_t i = 0; i < sink.events.size(); ++i) {
    const Event& got = sink.events[i];
    const Event& want = model.events[i];
    FUZZ_CHECK(got == want, "event %zu: %c '%ls' %d (%zu samples), model %c '%ls' %d (%zu samples)", i,
               got.kind, got.line.c_str(), got.value, got.samples.size(), want.kind,
               want.line.c_str(), want.value, want.samples.size());
  }
  FUZZ_CHECK(engine.txPayloadType == model.txPayloadType, "tx type %d, model %d", engine.txPayloadType,
             model.txPayloadType);
  const float level = engine.speakerLevel.load();
  // memcmp compares the floats as bits, so a sign of zero or a NaN pattern must match too.
  FUZZ_CHECK(std::memcmp(&level, &model.speakerLevel, sizeof level) == 0, "speaker level");
  // Clearing keeps each comparison to the events of one step.
  sink.events.clear();
  model.events.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int32_t jitterDelay = PickJitterValue(in);
  const int32_t jitterSize = PickJitterValue(in);
  Clock clock;
  RecordingSink sink(clock);
  SessionEngine engine(sink, jitterDelay, jitterSize);
  Model model(clock, jitterDelay, jitterSize);
  uint16_t lastSeq = in.ConsumeIntegral<uint16_t>();
  uint64_t nextId = 1;
  // Most sessions start with playback on, as RtpOpen leaves them.
  if (in.ConsumeIntegralInRange(0, 7) != 0) {
    engine.SetPlayback(true);
    model.SetPlayback(true);
  }
  while (in.remaining_bytes() > 0) {
    const int op = in.ConsumeIntegralInRange(0, 15);
    // Ops 0..10 send one packet, 11 switches playback, 12 toggles push-to-talk, 13 steps the clock
    // by 0..10 seconds, 14 toggles the callback, and 15 sends a run.
    if (op <= 10) {
      RtpHeader h;
      h.sequence = lastSeq = PickSequence(in, lastSeq);
      h.payloadType = PickType(in);
      h.marker = in.ConsumeBool() ? 1 : 0;
      h.timestamp = in.ConsumeIntegral<uint32_t>();
      h.payloadLength = PickLength(in);
      // The payload in a buffer of exactly its length, as the socket hands it over.
      std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(h.payloadLength);
      // When the input runs out, 0x55 pads the payload so it always reaches its stated length.
      bytes.resize(h.payloadLength, 0x55);
      // The payload gets its own heap block of its exact length (at least one byte, for new[]), so
      // any read past it leaves the allocation.
      auto* payload = new uint8_t[h.payloadLength ? h.payloadLength : 1];
      std::copy(bytes.begin(), bytes.end(), payload);
      engine.OnPacket(h, payload);
      model.OnPacket(h, payload, nextId++);
      delete[] payload;
    } else if (op == 11) {
      const bool on = in.ConsumeBool();
      engine.SetPlayback(on);
      model.SetPlayback(on);
    } else if (op == 12) {
      engine.ptt = model.ptt = !model.ptt;
    } else if (op == 13) {
      clock.now += in.ConsumeIntegralInRange<int64_t>(0, 10);
    } else if (op == 14) {
      clock.hasCallback = !clock.hasCallback;
    } else {
      // A run of packets numbered one after another, so the buffer fills and plays.
      const int count = in.ConsumeIntegralInRange(1, 120);
      const uint8_t type = PickType(in);
      const uint32_t length = PickLength(in);
      // All packets of a run share one buffer filled with a single byte value, along with one type
      // and one length.
      std::vector<uint8_t> bytes(length ? length : 1, in.ConsumeIntegral<uint8_t>());
      for (int k = 0; k < count; ++k) {
        RtpHeader h;
        h.sequence = lastSeq = static_cast<uint16_t>(lastSeq + 1);
        h.payloadType = type;
        h.payloadLength = length;
        engine.OnPacket(h, bytes.data());
        model.OnPacket(h, bytes.data(), nextId++);
      }
    }
    // Both sides are compared after every op, so a mismatch is reported at the step that caused
    // it.
    Compare(engine, sink, model, jitterSize);
  }
  return 0;
}
