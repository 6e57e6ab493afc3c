// Constants of the control-device library: the device's ids, the codes the client sees as
// init3916DLL's result or as the callback's first argument, and the library's version.
#pragma once

#include <cstdint>

constexpr uint16_t CTRL_DEVICE_VENDOR_ID = 0x5C2D;
constexpr uint16_t CTRL_DEVICE_PRODUCT_ID = 0x0F4C;

constexpr int CTRL_OK = 0;
constexpr int CTRL_EVENT_DATA = 1;
constexpr int CTRL_EVENT_READER_ENDED = 2;
constexpr int CTRL_ERR_NO_DEVICE = 3;
constexpr int CTRL_ERR_NO_MEMORY = 4;
// Also init3916DLL's answer when no reader may start now: called from the reader's last callback,
// from a message handled while the same thread waits inside init3916DLL, or during the unload.
constexpr int CTRL_ERR_THREAD = 5;
constexpr int CTRL_ERR_DEVICE_LIST = 7;
constexpr int CTRL_ERR_DETAIL_SIZE = 8;
constexpr int CTRL_ERR_DETAIL = 9;
constexpr int CTRL_ERR_DETAIL_MEMORY = 10;
constexpr int CTRL_ERR_REPORT_MEMORY = 11;
constexpr int CTRL_ERR_UNLOAD_EVENT = 12;
constexpr int CTRL_ERR_DATAIN_EVENT = 13;
constexpr int CTRL_ERR_PREPARSED = 14;
constexpr int CTRL_ERR_CAPS = 15;
constexpr int CTRL_EVENT_WAIT_FAILED = 0x11;

// How long the library's unload waits for the reader to end.
constexpr uint32_t SHUTDOWN_WAIT_MS = 3000;
// How long init3916DLL waits for the reader thread to begin running. A thread cannot begin while
// another thread holds the loader's lock (a client calling from its own DllMain, say).
constexpr uint32_t READER_START_WAIT_MS = 3000;
// Pause after a failed wait, so a wait that keeps failing does not spin the reader.
constexpr uint32_t WAIT_RETRY_PAUSE_MS = 100;

// An input report carries its report-id byte first; the client's value is the byte after it.
constexpr uint16_t CTRL_MIN_REPORT_BYTES = 2;

constexpr uint8_t CTRL_VERSION[4] = {1, 0, 1, 0};

// The client's function; every call comes from the reader thread.
using ControlEventCallback = void (*)(int32_t code, int32_t value);
