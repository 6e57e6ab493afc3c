// One received voice packet, from its RTP datagram into a jitter buffer that then holds 100 (all
// its positions) to the decoded block handed on for playing: the session's work per packet,
// timed call by call. Prints the median and 99th percentile per case as counters (microseconds).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "RtpWire.h"
#include "SessionEngine.h"
#include "VoiceConstants.h"

namespace {

using namespace kvt::voice;
using Clock = std::chrono::steady_clock;

constexpr int32_t kHeld = static_cast<int32_t>(JITTER_SLOTS);  // the buffer's every position
constexpr size_t kAudio = 160;                                   // 20 ms of A-law

// Stands in for the output device: keeps the block as waveOut would take it.
class CopySink : public SessionSink {
 public:
  void Log(const std::wstring& line) override { lines += line.size(); }
  bool Report(int32_t) override { return true; }
  void Play(const int16_t* samples, uint32_t count) override {
    block.assign(samples, samples + count);
    ++played;
  }
  void SwitchOutput(bool) override {}
  int64_t Seconds() override { return 0; }

  std::vector<int16_t> block;
  size_t lines = 0;
  long played = 0;
};

// An A-law datagram as the box sends it: RTP header, 4-byte sub-header, 160 bytes of audio.
std::vector<uint8_t> Datagram(uint16_t sequence) {
  std::vector<uint8_t> d(RTP_HEADER_SIZE + AUDIO_SUBHEADER_SIZE + kAudio);
  d[0] = 0x80;
  d[1] = PT_ALAW;
  d[2] = static_cast<uint8_t>(sequence >> 8);
  d[3] = static_cast<uint8_t>(sequence);
  const uint32_t timestamp = sequence * 164u;
  for (int i = 0; i < 4; ++i) d[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
  for (size_t i = RTP_HEADER_SIZE + AUDIO_SUBHEADER_SIZE; i < d.size(); ++i)
    d[i] = static_cast<uint8_t>(0x55 ^ (i * 29));
  return d;
}

// Parses the datagram and hands it to the session, as the worker does for each one received.
void Receive(SessionEngine& engine, const std::vector<uint8_t>& datagram) {
  RtpHeader header;
  size_t payload = 0;
  if (ParseRtpDatagram(datagram.data(), datagram.size(), true, header, payload) == RtpReceiveCheck::Accepted)
    engine.OnPacket(header, datagram.data() + payload);
}

void Report(benchmark::State& state, std::vector<double>& us, const CopySink& sink, long expectedPlays) {
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  if (sink.played != expectedPlays) state.SkipWithError("not every packet played one block");
}

// Packets in order: each goes behind the 99 held and the front one plays.
void InOrder(benchmark::State& state) {
  CopySink sink;
  SessionEngine engine(sink, kHeld - 1, kHeld);
  engine.SetPlayback(true);
  uint16_t sequence = 1;
  for (int i = 0; i < kHeld - 1; ++i) Receive(engine, Datagram(sequence++));
  std::vector<double> us;
  long packets = 0;
  for (auto _ : state) {
    const auto datagram = Datagram(sequence++);
    const auto start = Clock::now();
    Receive(engine, datagram);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    ++packets;
  }
  Report(state, us, sink, packets);
}

// The worst order: a late packet that sorts in front of the 99 held, so every one of them moves.
void LateToTheFront(benchmark::State& state) {
  CopySink sink;
  SessionEngine engine(sink, kHeld - 1, kHeld);
  engine.SetPlayback(true);
  uint16_t base = 1000;
  std::vector<double> us;
  long packets = 0;
  for (auto _ : state) {
    state.PauseTiming();
    engine.ptt = true;  // push-to-talk empties the buffer
    Receive(engine, Datagram(base));
    engine.ptt = false;
    for (int i = 1; i < kHeld; ++i) Receive(engine, Datagram(static_cast<uint16_t>(base + i)));
    const auto late = Datagram(base);
    state.ResumeTiming();
    const auto start = Clock::now();
    Receive(engine, late);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    ++packets;
    base = static_cast<uint16_t>(base + 200);
  }
  Report(state, us, sink, packets);
}

}  // namespace

BENCHMARK(InOrder)->Iterations(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(LateToTheFront)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
