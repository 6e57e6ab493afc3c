// The gateway's millisecond clock and pause, behind a seam: the reopen delay of a failed socket,
// the host look-up's once-a-second limit and the pause at the end of a pass take their time from
// here so tests can step it. The shipped code never changes gatewayClock.
#pragma once

#include <cstdint>

namespace gateway {

struct GatewayClock {
  uint64_t (*NowMs)();
  void (*SleepMs)(uint32_t milliseconds);
};

extern const GatewayClock realGatewayClock;
extern const GatewayClock* gatewayClock;

}  // namespace gateway
