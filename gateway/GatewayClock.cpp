/*
 * Binds the clock seam to GetTickCount64 and Sleep; gatewayClock points at this pair.
 */
#include "gateway/GatewayClock.h"

#include <windows.h>

namespace gateway {

namespace {
uint64_t RealNowMs() { return GetTickCount64(); }
void RealSleepMs(uint32_t milliseconds) { Sleep(milliseconds); }
}  // namespace

const GatewayClock realGatewayClock = {RealNowMs, RealSleepMs};
const GatewayClock* gatewayClock = &realGatewayClock;

}  // namespace gateway
