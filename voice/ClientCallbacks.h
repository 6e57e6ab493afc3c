// The client's two callbacks, the status reports made through one and the log lines through
// the other. Stored library-wide, read without a lock from every thread that reports.
#pragma once

#include <cstdint>

namespace kvt::voice {

using RtpStatusCallback = void (*)(int32_t code, int32_t value);
using RtpLogCallback = void (*)(const wchar_t* text);

// Stores the status callback always and the log callback only when logEnable is nonzero.
void StoreClientCallbacks(int32_t logEnable, RtpStatusCallback status, RtpLogCallback log);

// Calls the status callback when one is stored; false when none is.
bool ReportStatus(int32_t code, int32_t value);

// One "[RTP] " line to the log callback; "%s" takes a wide text. Cut at 2041 characters.
void RtpLog(const wchar_t* format, ...);

}  // namespace kvt::voice
