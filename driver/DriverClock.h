// The driver's millisecond clock and pause, behind a seam: the long waits (the 9 s settings
// exchange, the 30 s settings search of an open, the write's line-time pause and its 1 ms pause
// after each staged frame) take their time from
// here so tests can run them faster or observe them. The shipped code never changes driverClock.
#pragma once

#include <cstdint>

struct DriverClock {
    uint64_t (*NowMs)();
    void (*SleepMs)(uint32_t milliseconds);
};

extern const DriverClock realDriverClock;
extern const DriverClock* driverClock;

// The system timer's resolution: an open port asks for 1 ms, so the receive thread's 1 ms pauses
// last about 1 ms and not a whole default tick, and its close gives the request back. Tests count
// the calls through their own table; the shipped code never changes timerResolution.
struct TimerResolution {
    unsigned (*Begin)(unsigned milliseconds);
    unsigned (*End)(unsigned milliseconds);
};

extern const TimerResolution realTimerResolution;
extern const TimerResolution* timerResolution;
