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
// The library's own: the worker has handled everything posted before it.
constexpr uint32_t WM_RTP_SETTLE = 0x503;    // WM_USER + 259

constexpr const wchar_t* kClientWindowTitle = L"Halvoren KVT Client";

// Log lines: "[RTP] " and at most this many characters of text.
constexpr const wchar_t* kLogPrefix = L"[RTP] ";
constexpr int kLogLineChars = 2048;

// Lines of an RtpOpen or RtpClose that the client's code calls where it cannot be carried out as
// asked: inside the library's unload, on a thread of the library (from a callback the worker
// makes), or on a thread that is inside RtpOpen or RtpClose already (from a message that the
// call's wait handles).
constexpr const wchar_t* kOpenInUnload = L"RtpOpen called during the library's unload: nothing done";
constexpr const wchar_t* kCloseInUnload = L"RtpClose called during the library's unload: nothing done";
constexpr const wchar_t* kOpenOnLibraryThread = L"RtpOpen called on a thread of the library: refused";
constexpr const wchar_t* kCloseOnLibraryThread = L"RtpClose called on a thread of the library: refused";
constexpr const wchar_t* kOpenInsideCall =
    L"RtpOpen called inside RtpOpen or RtpClose on the same thread: refused";
constexpr const wchar_t* kCloseInsideOpen =
    L"RtpClose called inside RtpOpen on the same thread: the session closes when RtpOpen has finished";
constexpr const wchar_t* kCloseInsideClose =
    L"RtpClose called inside RtpClose on the same thread: the close under way ends the session";

// Capture blocks and output buffers made per device.
constexpr uint32_t WAVE_BLOCK_COUNT = 100;

// Payload types the session knows.
constexpr uint8_t PT_PCMA = 8;
constexpr uint8_t PT_ALAW = 100;
constexpr uint8_t PT_QZ707 = 101;
constexpr uint8_t PT_LINEAR16 = 102;

// RTP on the wire: a 12-byte header without CSRC entries, then at most this much payload.
constexpr uint32_t RTP_HEADER_SIZE = 12;
// Bits of the first byte a received datagram may carry: padding at its end (counted by its last
// byte), an extension header after the fixed one.
constexpr uint8_t RTP_PADDING_BIT = 0x20;
constexpr uint8_t RTP_EXTENSION_BIT = 0x10;
constexpr uint32_t RTP_EXTENSION_HEADER_SIZE = 4;
constexpr uint32_t RTP_MAX_PAYLOAD = 1396;
constexpr uint32_t RTP_RX_BUFFER_SIZE = 768;
constexpr uint32_t RX_SLOW_MS = 15;
constexpr uint32_t SSRC_FALLBACK = 0x7873AB38;
// Every payload begins with this sub-header: reserved, flags, length of the audio bytes.
constexpr uint32_t AUDIO_SUBHEADER_SIZE = 4;
constexpr uint8_t SUBHEADER_FLAGS = 0x80;
constexpr uint8_t SUBHEADER_SOUND_ON = 0x02;

// Positions of the jitter buffer; a packet up to this many numbers behind a held one sorts
// before it.
constexpr uint32_t JITTER_SLOTS = 100;
// Seconds between two reports that audio arrives.
constexpr int64_t RX_ALIVE_SECONDS = 5;
// One "Playing %lu" line for this many packets taken from the front, plus one.
constexpr int32_t PLAYING_LINE_EVERY = 250;

}  // namespace kvt::voice
