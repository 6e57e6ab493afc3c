// The files behind the test bed's sound device (scripts/sound-setup.sh): what was played is
// appended to one, capture is served from the other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvt::voice::test {

std::vector<uint8_t> ReadPlayed();
void ClearPlayed();
// Holds the device's playback (it plays nothing and earns no time) until released, so a test can
// have the library queue all it will play before any of it is taken, whatever the machine's load.
void HoldPlayback();
void ReleasePlayback();
void WriteCaptureSource(const std::vector<uint8_t>& bytes);
void RemoveCaptureSource();

// 16-bit samples with every zero sample taken out: the device may add silence when it runs dry.
std::vector<int16_t> WithoutSilence(const std::vector<uint8_t>& bytes);

}  // namespace kvt::voice::test
