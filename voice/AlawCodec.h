// G.711 A-law codec and the level figure behind the microphone and speaker meters.
// Platform-free: no Windows headers, built natively for the sanitizer tests and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvt::voice {

// One A-law byte per 16-bit sample.
std::vector<uint8_t> AlawEncode(const std::vector<int16_t>& samples);
std::vector<int16_t> AlawDecode(const uint8_t* codes, size_t count);

// Raw forms for callers that own their buffers (no allocation per block).
void AlawEncodeInto(const int16_t* samples, size_t count, uint8_t* codes);
void AlawDecodeInto(const uint8_t* codes, size_t count, int16_t* samples);

// 20*log10 of the mean square over 100; the callers store 1.0 minus this as the level.
float ComputeLevel(const int16_t* samples, size_t count);

}  // namespace kvt::voice
