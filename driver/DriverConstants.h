// The driver's fixed values: version text, timings and sizes.
#pragma once

#include <cstdint>

constexpr const char* DRIVER_VERSION_TEXT = "1.4.0.0";

// Settings exchange with the gateway: up to 3 requests, each polled for 3000 ms every 10 ms; an
// open keeps asking for 30 s.
constexpr int SETTINGS_REQUEST_CYCLES = 3;
constexpr uint32_t SETTINGS_CYCLE_MS = 3000;
constexpr uint32_t SETTINGS_POLL_MS = 10;
constexpr uint64_t OPEN_SETTINGS_SEARCH_S = 30;
// One exchange without an answer; an open's attempt that ends sooner (no link could be made)
// pauses for the rest of it, so the search never spins.
constexpr uint64_t SETTINGS_ATTEMPT_MS = SETTINGS_REQUEST_CYCLES * SETTINGS_CYCLE_MS;

// The timer resolution an open port asks for.
constexpr unsigned PORT_TIMER_RESOLUTION_MS = 1;

// Settings an open applies when the gateway gave none (ControlID keeps its value).
constexpr int32_t DEFAULT_SETTINGS_DEBUG = 1;
constexpr int32_t DEFAULT_SETTINGS_PORT = 3;
constexpr int32_t DEFAULT_SETTINGS_MODE = 4;
constexpr int32_t DEFAULT_SETTINGS_TIMEOUT = 40;

// Stopping the receive thread: 200 checks 10 ms apart.
constexpr int RX_STOP_CHECKS = 200;
constexpr uint32_t RX_STOP_CHECK_MS = 10;

constexpr uint32_t STAGING_CAPACITY = 1025;
constexpr int RX_BUFFER_SIZE = 1480;
constexpr uint32_t READ_QUEUE_MUTEX_WAIT_MS = 1000;
