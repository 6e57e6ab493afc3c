// The voice library's millisecond clock, behind a seam: the session's seconds (the reports that
// audio arrives) and the time a received datagram took to handle take their time from here, so
// tests can step it. The shipped code never changes voiceClock.
#pragma once

#include <cstdint>

namespace kvt::voice {

struct VoiceClock {
  // Milliseconds of a clock that only moves forward and that the user cannot set.
  uint64_t (*NowMs)();
};

extern const VoiceClock realVoiceClock;
extern const VoiceClock* voiceClock;

}  // namespace kvt::voice
