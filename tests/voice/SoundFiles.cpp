/*
 * Reads, empties and writes the files behind the test bed's sound device, each under the sound
 * folder as Wine's Z: drive shows it. Playback is held while the empty hold file exists and
 * released by deleting it.
 */
#include "SoundFiles.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace kvt::voice::test {
namespace {

// The Unix folder as Wine's Z: drive shows it.
std::string InSoundDir(const char* file) { return std::string("Z:") + KVT_SOUND_DIR + "/" + file; }

}  // namespace

std::vector<uint8_t> ReadPlayed() {
  std::ifstream in(InSoundDir("play.raw"), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream opens with trunc and closes at the end of the statement, leaving the file
// empty.
void ClearPlayed() { std::ofstream(InSoundDir("play.raw"), std::ios::binary | std::ios::trunc); }

void HoldPlayback() { std::ofstream(InSoundDir("play.raw.hold"), std::ios::binary | std::ios::trunc); }

void ReleasePlayback() { std::remove(InSoundDir("play.raw.hold").c_str()); }

void WriteCaptureSource(const std::vector<uint8_t>& bytes) {
  std::ofstream out(InSoundDir("capture.raw"), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void RemoveCaptureSource() { std::remove(InSoundDir("capture.raw").c_str()); }

std::vector<int16_t> WithoutSilence(const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> samples;
  // Little-endian pairs: bytes {0x34, 0x12} give 0x1234; an odd last byte is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto s = static_cast<int16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (s != 0) samples.push_back(s);
  }
  return samples;
}

}  // namespace kvt::voice::test
