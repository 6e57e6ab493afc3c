// A-law throughput of ours against the reference codec, in one run so both see the same machine.
// Prints ns per sample for each; the ratio is reference time over ours (>= 1.0: ours is as fast).
#include "AlawCodec.h"

#include <benchmark/benchmark.h>
#include <spandsp.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t kBlock = 160 * 50;  // one second of 20-ms blocks

// The generator has a fixed seed, so every run and both encoders see the same 8000 samples. The
// clamp keeps a rare far-out draw inside the int16_t range before the cast, which truncates toward
// zero.
std::vector<int16_t> Speechlike() {
  std::mt19937 rng(7);
  std::normal_distribution<double> dist(0.0, 3000.0);
  std::vector<int16_t> samples(kBlock);
  for (auto& s : samples) s = static_cast<int16_t>(std::clamp(dist(rng), -32768.0, 32767.0));
  return samples;
}

std::vector<uint8_t> AllCodesRepeated() {
  std::vector<uint8_t> codes(kBlock);
  // 37 is odd, so i * 37 modulo 256 visits every byte value once in each run of 256 indices. The
  // 8000 codes are 31 full passes plus 64 more, in a scattered order rather than counting up.
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(i * 37);
  return codes;
}

void EncodeOurs(benchmark::State& state) {
  const auto in = Speechlike();
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    kvt::voice::AlawEncodeInto(in.data(), in.size(), out.data());
    // Both calls stop the compiler from treating the output buffer as dead and dropping the
    // conversion from the timed loop.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Each iteration converts one whole block, so items per second counts samples.
  state.SetItemsProcessed(state.iterations() * in.size());
}

void EncodeReference(benchmark::State& state) {
  const auto in = Speechlike();
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    for (size_t i = 0; i < in.size(); ++i) out[i] = linear_to_alaw(in[i]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * in.size());
}

void DecodeOurs(benchmark::State& state) {
  const auto in = AllCodesRepeated();
  std::vector<int16_t> out(in.size());
  for (auto _ : state) {
    kvt::voice::AlawDecodeInto(in.data(), in.size(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * in.size());
}

void DecodeReference(benchmark::State& state) {
  const auto in = AllCodesRepeated();
  std::vector<int16_t> out(in.size());
  for (auto _ : state) {
    for (size_t i = 0; i < in.size(); ++i) out[i] = alaw_to_linear(in[i]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * in.size());
}

// Each benchmark runs five times and only the aggregates are reported; SummaryReporter keeps the
// median among them.
BENCHMARK(EncodeOurs)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(EncodeReference)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(DecodeOurs)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(DecodeReference)->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps the median ns per sample of each benchmark for the summary lines.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // Prints as the console reporter would, then records median rows only. Adjusted real time is per
  // iteration, in nanoseconds by default, and an iteration is one full block, so 4000 ns / 8000
  // gives 0.5 ns per sample. The key is the bare function name, such as EncodeOurs.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.aggregate_name != "median") continue;
      const double nsPerSample = run.GetAdjustedRealTime() / kBlock;
      nsPerSample_[run.run_name.function_name] = nsPerSample;
    }
  }
  // Pairs each direction's two entries by name. map::at throws if a benchmark was filtered out of
  // the run. With ours at 0.5 ns and the reference at 1.0 ns, the ratio prints as 2.00.
  void Summary() const {
    for (const char* dir : {"Encode", "Decode"}) {
      const double ours = nsPerSample_.at(std::string(dir) + "Ours");
      const double ref = nsPerSample_.at(std::string(dir) + "Reference");
      std::printf("%s: ours %.3f ns/sample, reference %.3f ns/sample, ratio %.2f\n", dir, ours, ref,
                  ref / ours);
    }
  }

 private:
  std::map<std::string, double> nsPerSample_;
};

// Checks all 65536 samples and all 256 codes one at a time against the reference, and stops at the
// first disagreement.
bool BitExact() {
  for (int v = -32768; v <= 32767; ++v) {
    const int16_t s = static_cast<int16_t>(v);
    uint8_t code = 0;
    kvt::voice::AlawEncodeInto(&s, 1, &code);
    if (code != linear_to_alaw(s)) return false;
  }
  for (int c = 0; c < 256; ++c) {
    const uint8_t code = static_cast<uint8_t>(c);
    int16_t s = 0;
    kvt::voice::AlawDecodeInto(&code, 1, &s);
    if (s != alaw_to_linear(code)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Exactness is checked after the timing and is only printed: the process exits 0 either way.
  std::printf("bit-exact against the reference: %s\n", BitExact() ? "yes" : "NO");
  reporter.Summary();
  benchmark::Shutdown();
  return 0;
}
