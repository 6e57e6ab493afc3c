// Numbers and texts of the voice library that the client, the box or the tests see.
#pragma once

#include <cstdint>

namespace kvt::voice {

// Status codes handed to the client's status callback; there is no code 4.
constexpr int32_t RTP_STATUS_OPENED = 1;
constexpr int32_t RTP_STATUS_NOT_OPEN = 2;
constexpr int32_t RTP_STATUS_OPEN_FAILED = 3;
constexpr int32_t RTP_STATUS_UNSUPPORTED_PAYLOAD = 5;
constexpr int32_t RTP_STATUS_RX_ALIVE = 6;
constexpr int32_t RTP_STATUS_OUTPUT_LEVEL = 7;

// Window messages to the client window.
constexpr uint32_t WM_RTP_RX_SLOW = 0xA128;
constexpr uint32_t WM_RTP_OUTPUT_OVERFLOW = 0xA129;

// Thread messages to the worker.
constexpr uint32_t WM_RTPCNTRL = 0x464;      // WM_USER + 100
constexpr uint32_t WM_ASYNC_NOTIFY = 0x502;  // WM_USER + 258

constexpr const wchar_t* kClientWindowTitle = L"Halvoren KVT Client";

// Log lines: "[RTP] " and at most this many characters of text.
constexpr const wchar_t* kLogPrefix = L"[RTP] ";
constexpr int kLogLineChars = 2048;

// Capture blocks and output buffers made per device.
constexpr uint32_t WAVE_BLOCK_COUNT = 100;

}  // namespace kvt::voice
