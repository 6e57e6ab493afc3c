#include "AlawCodec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#ifdef KVT_HAVE_SPANDSP
#include <spandsp.h>
#endif

using kvt::voice::AlawDecode;
using kvt::voice::AlawEncode;
using kvt::voice::ComputeLevel;

namespace {

[[maybe_unused]] std::vector<int16_t> AllSamples() {
  std::vector<int16_t> samples;
  for (int v = -32768; v <= 32767; ++v) samples.push_back(static_cast<int16_t>(v));
  return samples;
}

[[maybe_unused]] std::vector<uint8_t> AllCodes() {
  std::vector<uint8_t> codes;
  for (int c = 0; c < 256; ++c) codes.push_back(static_cast<uint8_t>(c));
  return codes;
}

}  // namespace

#ifdef KVT_HAVE_SPANDSP
TEST(AlawReference, EveryLinearSampleEncodesLikeTheReference) {
  const auto samples = AllSamples();
  const auto codes = AlawEncode(samples);
  ASSERT_EQ(codes.size(), samples.size());
  int mismatches = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (codes[i] != linear_to_alaw(samples[i])) {
      if (++mismatches < 5) ADD_FAILURE() << "sample " << samples[i] << ": ours " << int(codes[i])
                                          << ", reference " << int(linear_to_alaw(samples[i]));
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(AlawReference, EveryCodeDecodesLikeTheReference) {
  const auto codes = AllCodes();
  const auto samples = AlawDecode(codes.data(), codes.size());
  ASSERT_EQ(samples.size(), 256u);
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(samples[c], alaw_to_linear(static_cast<uint8_t>(c))) << "code " << c;
  }
}
#endif

TEST(Alaw, KnownCodes) {
  const std::vector<int16_t> samples{0, -1, 32767, -32768};
  EXPECT_EQ(AlawEncode(samples), (std::vector<uint8_t>{0xD5, 0x55, 0xAA, 0x2A}));
  const uint8_t codes[] = {0xD5, 0x55, 0xAA, 0x2A};
  EXPECT_EQ(AlawDecode(codes, 4), (std::vector<int16_t>{8, -8, 32256, -32256}));
}

// Each segment's edge, from both sides and for both signs, with the reference's codes written out,
// so the edges hold where the reference is not at hand (under Wine).
TEST(Alaw, SegmentEdgesBothWays) {
  struct Case {
    int16_t sample;
    uint8_t code;
  };
  const Case encode[] = {
      {255, 0xDA},     {256, 0xC5},     {-256, 0x5A},    {-257, 0x45},    {511, 0xCA},     {512, 0xF5},
      {-512, 0x4A},    {-513, 0x75},    {1023, 0xFA},    {1024, 0xE5},    {-1024, 0x7A},   {-1025, 0x65},
      {2047, 0xEA},    {2048, 0x95},    {-2048, 0x6A},   {-2049, 0x15},   {4095, 0x9A},    {4096, 0x85},
      {-4096, 0x1A},   {-4097, 0x05},   {8191, 0x8A},    {8192, 0xB5},    {-8192, 0x0A},   {-8193, 0x35},
      {16383, 0xBA},   {16384, 0xA5},   {-16384, 0x3A},  {-16385, 0x25},
  };
  for (const Case& c : encode) {
    EXPECT_EQ(AlawEncode({c.sample}), std::vector<uint8_t>{c.code}) << "sample " << c.sample;
  }
  const Case decode[] = {
      {248, 0xDA}, {264, 0xC5}, {-248, 0x5A}, {-264, 0x45}, {-504, 0x4A}, {-528, 0x75}, {-16128, 0x3A},
      {-16896, 0x25},
  };
  for (const Case& c : decode) {
    EXPECT_EQ(AlawDecode(&c.code, 1), std::vector<int16_t>{c.sample}) << "code " << int(c.code);
  }
}

TEST(Alaw, EmptyInputGivesEmptyOutput) {
  EXPECT_TRUE(AlawEncode({}).empty());
  EXPECT_TRUE(AlawDecode(nullptr, 0).empty());
}

TEST(Alaw, RoundTripStaysWithinOneQuantisationStep) {
  const auto samples = AllSamples();
  const auto decoded = AlawDecode(AlawEncode(samples).data(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    const int v = samples[i];
    const int magnitude = v < 0 ? -v - 1 : v;
    // Step of the segment the sample falls in: 16 in the two lowest segments, doubling after.
    int step = 16;
    for (int top = magnitude >> 9; top != 0; top >>= 1) step *= 2;
    ASSERT_LE(std::abs(decoded[i] - v), step) << "sample " << v;
    ASSERT_LE(std::abs(decoded[i]), 32256);
  }
}

// The figures are written out, not worked out here from the level's formula, so a test shares no slip with the code.
TEST(Level, FiguresOfKnownBlocks) {
  const std::vector<int16_t> silence(160, 0);
  EXPECT_EQ(ComputeLevel(silence.data(), silence.size()), -1.6f);

  std::vector<int16_t> thousand(160);
  for (size_t i = 0; i < thousand.size(); ++i) thousand[i] = (i % 2) ? 1000 : -1000;
  EXPECT_EQ(ComputeLevel(thousand.data(), thousand.size()), 1.2f);

  std::vector<int16_t> full(160);
  for (size_t i = 0; i < full.size(); ++i) full[i] = (i % 3) ? 32767 : -32767;
  EXPECT_FLOAT_EQ(ComputeLevel(full.data(), full.size()), 1.8061746f);
}

TEST(Level, OneSampleAndFullScaleNegativeAreFinite) {
  const int16_t one[] = {-32768};
  const float level = ComputeLevel(one, 1);
  EXPECT_FALSE(std::isnan(level));
  EXPECT_FLOAT_EQ(level, 1.80618f);  // 32768 squared is 2^30, a little above 32767's 1.8061746
}

// The figure is of the mean square: ten times the amplitude is a hundred times the power.
TEST(Level, TenfoldAmplitudeMovesTheFigureByPointFour) {
  const std::vector<int16_t> quiet(80, 100);
  const std::vector<int16_t> louder(80, 1000);
  EXPECT_NEAR(ComputeLevel(louder.data(), louder.size()) - ComputeLevel(quiet.data(), quiet.size()),
              0.4f, 1e-5);
}
