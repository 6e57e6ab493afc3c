#include "DriverClock.h"

#include <windows.h>

namespace {

uint64_t RealNowMs()
{
    return GetTickCount64();
}

void RealSleepMs(uint32_t milliseconds)
{
    Sleep(milliseconds);
}

}  // namespace

const DriverClock realDriverClock = {RealNowMs, RealSleepMs};
const DriverClock* driverClock = &realDriverClock;
