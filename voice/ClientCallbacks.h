// The client's two callbacks, the status reports made through one and the log lines through
// the other. Stored library-wide, read without a lock from every thread that reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvt::voice {

using RtpStatusCallback = void (*)(int32_t code, int32_t value);
using RtpLogCallback = void (*)(const wchar_t* text);

// Stores the status callback always and the log callback only when logEnable is nonzero.
void StoreClientCallbacks(int32_t logEnable, RtpStatusCallback status, RtpLogCallback log);

// Calls the status callback when one is stored; false when none is.
bool ReportStatus(int32_t code, int32_t value);

// One "[RTP] " line to the log callback; "%s" takes a wide text. Cut at 2041 characters.
void RtpLog(const wchar_t* format, ...);

// The same through callbacks given, not the stored ones: for a call the library refuses, which
// changes nothing stored. Either may be none.
void ReportStatusTo(RtpStatusCallback callback, int32_t code, int32_t value);
void RtpLogTo(RtpLogCallback callback, const wchar_t* format, ...);

// Client calls held back on a thread that holds something of the library that another thread
// of the client may wait for: they are made, in the order they were asked for, once it is free.
class HeldClientCalls {
 public:
  void Status(RtpStatusCallback callback, int32_t code, int32_t value);
  void Line(RtpLogCallback callback, const wchar_t* line);
  // Makes the calls held so far, in order, and forgets them.
  void Deliver();

 private:
  struct Call {
    RtpStatusCallback status;
    RtpLogCallback log;
    int32_t code;
    int32_t value;
    std::wstring line;
  };
  std::vector<Call> calls_;
};

// From here on, until it gives nullptr, the calling thread's reports and lines go to `calls`
// instead of the client.
void HoldClientCalls(HeldClientCalls* calls);

}  // namespace kvt::voice
