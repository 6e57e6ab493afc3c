/*
 * The shipped clock, GetTickCount64 milliseconds since system start, installed as voiceClock.
 */
#include "VoiceClock.h"

#include <windows.h>

namespace kvt::voice {
namespace {

uint64_t RealNowMs() { return GetTickCount64(); }

}  // namespace

const VoiceClock realVoiceClock = {RealNowMs};
const VoiceClock* voiceClock = &realVoiceClock;

}  // namespace kvt::voice
