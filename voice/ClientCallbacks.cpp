#include "ClientCallbacks.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <new>

#include "VoiceConstants.h"

namespace kvt::voice {
namespace {

// Written on the client's thread, read by every thread that reports.
std::atomic<RtpStatusCallback> statusCallback{nullptr};
std::atomic<RtpLogCallback> logCallback{nullptr};

}  // namespace

void StoreClientCallbacks(int32_t logEnable, RtpStatusCallback status, RtpLogCallback log) {
  statusCallback.store(status);
  logCallback.store(logEnable ? log : nullptr);
}

bool ReportStatus(int32_t code, int32_t value) {
  const RtpStatusCallback callback = statusCallback.load();
  if (!callback) return false;
  callback(code, value);
  return true;
}

void RtpLog(const wchar_t* format, ...) {
  const RtpLogCallback callback = logCallback.load();
  if (!callback) return;
  std::unique_ptr<wchar_t[]> line(new (std::nothrow) wchar_t[kLogLineChars]());
  if (!line) return;
  const size_t prefixChars = wcslen(kLogPrefix);
  wmemcpy(line.get(), kLogPrefix, prefixChars);
  // The system's own formatter: "%s" is a wide text there. It writes at most the count given
  // and leaves the last character, already zero, as the terminator of a cut line.
  const size_t textChars = kLogLineChars - prefixChars - 1;
  va_list args;
  va_start(args, format);
  _vsnwprintf(line.get() + prefixChars, textChars, format, args);
  va_end(args);
  callback(line.get());
}

}  // namespace kvt::voice
