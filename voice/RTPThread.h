// The worker of one voice session: it owns the session and is the only thread that changes it.
// The exports reach it by posting thread messages; the socket and the capture device notify it
// between those.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "AsyncNotifier.h"
#include "RtpSession.h"
#include "SessionParams.h"
#include "WinThread.h"

namespace kvt::voice {

// Commands of WM_RTPCNTRL.
enum RtpControl : WPARAM {
  RTPCNTRL_AUDIO_ON = 1,
  RTPCNTRL_AUDIO_OFF = 2,
  RTPCNTRL_MIC_ON = 3,
  RTPCNTRL_MIC_OFF = 4,
  RTPCNTRL_CREATE_SESS = 5,
  RTPCNTRL_PTT_ACTIVATED = 6,
  RTPCNTRL_PTT_DEACTIVATED = 7,
};

class RTPThread : public CWinThread {
  DECLARE_DYNCREATE(RTPThread)
 public:
  RTPThread();
  ~RTPThread() override;

  BOOL InitInstance() override;
  int ExitInstance() override;

  // On the client's thread: looks up the devices (InvalidAudioDevice when one is missing),
  // logs the session and posts it to the worker, which then owns the record.
  void CreateSession(uint32_t ip, uint8_t channel, uint32_t packetsizeSpk,
                     uint32_t packetsizeMic, const wchar_t* mic, const wchar_t* speaker,
                     int32_t jitterDelay, int32_t jitterSize, int32_t audioPort);

  // Any thread: ends the worker after the message it is handling, whatever is queued behind.
  // For a close (`parked` none) the worker switches microphone and playback off and push-to-talk
  // off before it ends its session. For the module's unload only push-to-talk goes off, the
  // devices are only reset, and the worker's last act is to set `parked`, after which its end
  // waits for the loader's lock outside this module.
  void Stop(HANDLE parked);

  // On the client's thread: waits, at most `ms`, until the worker has handled every message
  // posted before this call. True when it has.
  bool Settle(DWORD ms);

  // The session's microphone or speaker level, 0.0 while there is none; safe from any thread
  // while the worker creates or destroys the session.
  float Level(bool mic);

  std::atomic<UnicastRTP*> session{nullptr};

 protected:
  void OnControl(WPARAM command, LPARAM record);
  void OnAsyncNotify(WPARAM, LPARAM record);
  void OnSettle(WPARAM, LPARAM);
  DECLARE_MESSAGE_MAP()

 private:
  void CreateSessionNow(std::unique_ptr<SessionParams> params);
  std::atomic<HANDLE> parkOnExit_{nullptr};
  // This worker's sound notices: a worker let go at a stop never shares them with the next one.
  NotifierList notifiers_;
  HANDLE settled_;
  // Held by a level read and by the worker while it sets `session` to none.
  std::mutex levelLock_;
};

// Waits for any of `handles`, at most `ms`, while handling the messages other threads send to
// this one: a client callback that sends to the waiting thread's window then returns. The index
// of the handle that came (WAIT_ABANDONED_0 onwards for a mutex its owner left), or WAIT_TIMEOUT.
DWORD WaitHandlingSentMessages(DWORD count, const HANDLE* handles, DWORD ms);

// A handle of the waiting thread's own to the object of `original`, taken before a wait that lets
// messages through: the client's code that such a message runs may end what the original belongs
// to. The original itself when no copy can be made.
class OwnHandle {
 public:
  explicit OwnHandle(HANDLE original) : handle_(Copy(original)), copied_(handle_ != original) {}
  ~OwnHandle() {
    if (copied_) CloseHandle(handle_);
  }
  OwnHandle(const OwnHandle&) = delete;
  OwnHandle& operator=(const OwnHandle&) = delete;

  HANDLE get() const { return handle_; }

 private:
  static HANDLE Copy(HANDLE original) {
    HANDLE copy = nullptr;
    const HANDLE self = GetCurrentProcess();
    return DuplicateHandle(self, original, self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS) ? copy : original;
  }

  const HANDLE handle_;
  const bool copied_;
};

}  // namespace kvt::voice
