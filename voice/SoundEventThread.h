// The thread that takes what a sound device hands back. A sound device is opened with an event
// of this thread as its callback, not with a function of this library:
// a device that is left open at unload (closing one there would wait for the loader's lock)
// then has nothing of the library to call. The thread waits on the event and hands on what the
// device returned; it runs no client code.
#pragma once

#include <windows.h>

#include <atomic>

#include "WinThread.h"

namespace kvt::voice {

class SoundEventThread : public CWinThread {
  DECLARE_DYNCREATE(SoundEventThread)

 public:
  using Handler = void (*)(void* target);

  // Starts a thread that calls `handler(target)` each time its event is set; nullptr when the
  // thread or its event could not be made.
  static SoundEventThread* Start(Handler handler, void* target);
  // The event to give the device as its callback.
  HANDLE event() const { return event_; }
  // Ends the thread, waits for its end and destroys it (its event with it).
  static void End(SoundEventThread*& thread);
  // For the module's unload, where a thread's end waits for the loader's lock: ends the thread,
  // waits only for its last act and destroys it. The event is left open, as a device that stays
  // open may still set it.
  static void EndAtUnload(SoundEventThread*& thread);

  SoundEventThread();
  ~SoundEventThread() override;
  int Run() override;
  int ExitInstance() override;

 private:
  HANDLE event_ = nullptr;
  std::atomic<Handler> handler_{nullptr};
  std::atomic<void*> target_{nullptr};
  std::atomic<HANDLE> parkOnExit_{nullptr};
};

}  // namespace kvt::voice
