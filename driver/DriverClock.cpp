/*
 * Real implementations behind the DriverClock and TimerResolution seams: GetTickCount64 for the
 * time, Sleep for pauses, and timeBeginPeriod and timeEndPeriod for the timer resolution; the
 * global pointers start out pointing at these tables.
 */
#include "DriverClock.h"

#include <windows.h>
#include <mmsystem.h>

namespace {

uint64_t RealNowMs()
{
    return GetTickCount64();
}

void RealSleepMs(uint32_t milliseconds)
{
    Sleep(milliseconds);
}

unsigned RealBeginPeriod(unsigned milliseconds)
{
    return timeBeginPeriod(milliseconds);
}

unsigned RealEndPeriod(unsigned milliseconds)
{
    return timeEndPeriod(milliseconds);
}

}  // namespace

const DriverClock realDriverClock = {RealNowMs, RealSleepMs};
const DriverClock* driverClock = &realDriverClock;

const TimerResolution realTimerResolution = {RealBeginPeriod, RealEndPeriod};
const TimerResolution* timerResolution = &realTimerResolution;
