// Block format of capture and playback.
#pragma once

#include <cstdint>

namespace kvt::voice {

struct AudioFormat {
  uint32_t sampleRate;
  uint32_t bitsPerSample;
  uint32_t blockMs;
  uint32_t channels;

  // Bytes of one block: 320 for 20 ms of 8 kHz 16-bit mono.
  uint32_t BlockBytes() const { return sampleRate * bitsPerSample * channels * blockMs / 8000; }
};

}  // namespace kvt::voice
