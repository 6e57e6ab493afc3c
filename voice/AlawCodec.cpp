#include "AlawCodec.h"

#include <array>
#include <cmath>

namespace kvt::voice {
namespace {

constexpr uint8_t kEvenBitInversion = 0x55;

// Codes one 13-bit value (the 16-bit sample shifted right by 3) with the standard's segments.
constexpr uint8_t EncodeThirteenBit(int value) {
  uint8_t mask = kEvenBitInversion | 0x80;
  if (value < 0) {
    mask = kEvenBitInversion;
    value = -value - 1;
  }
  int segment = 0;
  for (int top = value >> 5; top != 0; top >>= 1) ++segment;  // 0 to 7 for 12-bit magnitudes
  const int mantissa = (segment == 0 ? value >> 1 : value >> segment) & 0x0F;
  return static_cast<uint8_t>(((segment << 4) | mantissa) ^ mask);
}

constexpr int16_t DecodeCode(uint8_t code) {
  const uint8_t plain = code ^ kEvenBitInversion;
  const int segment = (plain & 0x70) >> 4;
  int magnitude = (plain & 0x0F) << 4;
  // The middle of the quantisation interval, in the 16-bit scale.
  magnitude = segment == 0 ? magnitude + 8 : (magnitude + 0x108) << (segment - 1);
  return static_cast<int16_t>((plain & 0x80) ? magnitude : -magnitude);
}

// Indexed by the low 13 bits of the arithmetically shifted sample: 8 KiB, stays in cache.
constexpr auto kEncodeTable = [] {
  std::array<uint8_t, 8192> table{};
  for (int index = 0; index < 8192; ++index) {
    const int value = index < 4096 ? index : index - 8192;
    table[index] = EncodeThirteenBit(value);
  }
  return table;
}();

constexpr auto kDecodeTable = [] {
  std::array<int16_t, 256> table{};
  for (int code = 0; code < 256; ++code) table[code] = DecodeCode(static_cast<uint8_t>(code));
  return table;
}();

}  // namespace

void AlawEncodeInto(const int16_t* samples, size_t count, uint8_t* codes) {
  for (size_t i = 0; i < count; ++i) {
    codes[i] = kEncodeTable[static_cast<uint16_t>(samples[i]) >> 3];
  }
}

void AlawDecodeInto(const uint8_t* codes, size_t count, int16_t* samples) {
  for (size_t i = 0; i < count; ++i) samples[i] = kDecodeTable[codes[i]];
}

std::vector<uint8_t> AlawEncode(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> codes(samples.size());
  AlawEncodeInto(samples.data(), samples.size(), codes.data());
  return codes;
}

std::vector<int16_t> AlawDecode(const uint8_t* codes, size_t count) {
  std::vector<int16_t> samples(count);
  AlawDecodeInto(codes, count, samples.data());
  return samples;
}

float ComputeLevel(const int16_t* samples, size_t count) {
  double sum = 0.0;
  for (size_t k = 0; k < count; ++k) {
    const double x = samples[k];
    sum += x * x;
  }
  double mean = sum / static_cast<double>(count);
  // Silence: the single-precision constant, widened, so the figure is the same -1.6 as ever.
  if (mean == 0.0) mean = static_cast<double>(1e-8f);
  return static_cast<float>(20.0 * std::log10(mean) / 100.0);
}

}  // namespace kvt::voice
