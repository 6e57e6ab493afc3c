#include "ClientCallbacks.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <new>

#include "ThreadSlot.h"
#include "VoiceConstants.h"

namespace kvt::voice {
namespace {

// Written on the client's thread, read by every thread that reports.
std::atomic<RtpStatusCallback> statusCallback{nullptr};
std::atomic<RtpLogCallback> logCallback{nullptr};

// The calling thread's held calls, when it holds them.
ThreadSlot<HeldClientCalls*> heldCalls;

void LogTo(RtpLogCallback callback, const wchar_t* format, va_list args) {
  if (!callback) return;
  std::unique_ptr<wchar_t[]> line(new (std::nothrow) wchar_t[kLogLineChars]());
  if (!line) return;
  const size_t prefixChars = wcslen(kLogPrefix);
  wmemcpy(line.get(), kLogPrefix, prefixChars);
  // The system's own formatter: "%s" is a wide text there. It writes at most the count given
  // and leaves the last character, already zero, as the terminator of a cut line.
  const size_t textChars = kLogLineChars - prefixChars - 1;
  _vsnwprintf(line.get() + prefixChars, textChars, format, args);
  if (HeldClientCalls* held = heldCalls.Get()) {
    held->Line(callback, line.get());
    return;
  }
  callback(line.get());
}

}  // namespace

void StoreClientCallbacks(int32_t logEnable, RtpStatusCallback status, RtpLogCallback log) {
  statusCallback.store(status);
  logCallback.store(logEnable ? log : nullptr);
}

void ReportStatusTo(RtpStatusCallback callback, int32_t code, int32_t value) {
  if (!callback) return;
  if (HeldClientCalls* held = heldCalls.Get()) {
    held->Status(callback, code, value);
    return;
  }
  callback(code, value);
}

bool ReportStatus(int32_t code, int32_t value) {
  const RtpStatusCallback callback = statusCallback.load();
  if (!callback) return false;
  ReportStatusTo(callback, code, value);
  return true;
}

void RtpLog(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  LogTo(logCallback.load(), format, args);
  va_end(args);
}

void RtpLogTo(RtpLogCallback callback, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  LogTo(callback, format, args);
  va_end(args);
}

void HeldClientCalls::Status(RtpStatusCallback callback, int32_t code, int32_t value) {
  try {
    calls_.push_back(Call{callback, nullptr, code, value, {}});
  } catch (const std::bad_alloc&) {
    // No memory to keep it: the report is lost, as a line that cannot be made is.
  }
}

void HeldClientCalls::Line(RtpLogCallback callback, const wchar_t* line) {
  try {
    calls_.push_back(Call{nullptr, callback, 0, 0, line});
  } catch (const std::bad_alloc&) {
  }
}

void HeldClientCalls::Deliver() {
  std::vector<Call> calls;
  calls.swap(calls_);
  for (const Call& call : calls) {
    if (call.status) call.status(call.code, call.value);
    if (call.log) call.log(call.line.c_str());
  }
}

void HoldClientCalls(HeldClientCalls* calls) { heldCalls.Set(calls); }

}  // namespace kvt::voice
