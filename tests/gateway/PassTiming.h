// Step times of the gateway's main loop, shared between the timing build of KVTGateway.exe
// (which records them) and the gateway benchmark (which reads them), through a named mapping.
#pragma once

#include <windows.h>

#include <cstdint>

#include "gateway/PassSteps.h"

constexpr const char* PASS_TIMING_MAPPING = "KVTGatewayPassTiming";
constexpr uint32_t PASS_RING = 16384;  // the most recent passes kept

// One pass: at[s] is when step s ended (at[PASS_BEGIN] when the pass began), in microseconds of
// the performance counter; a step the pass skipped ends when the step before it did. event[e] is
// when the event last happened in this pass, 0 if it did not.
struct PassRecord {
  double at[gateway::PASS_STEP_COUNT];
  double event[gateway::PASS_EVENT_COUNT];
};

struct PassTimingShared {
  volatile LONG64 passes;  // passes begun; pass n is ring[n % PASS_RING]
  PassRecord ring[PASS_RING];
};
