#include "SoundEventThread.h"

namespace kvt::voice {

IMPLEMENT_DYNCREATE(SoundEventThread)

SoundEventThread::SoundEventThread() : event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
  m_bAutoDelete = FALSE;
}

SoundEventThread::~SoundEventThread() {
  if (event_) CloseHandle(event_);
}

SoundEventThread* SoundEventThread::Start(Handler handler, void* target) {
  // Returned buffers are counted and filled ones handed on without waiting behind other work of
  // the process.
  auto* thread = static_cast<SoundEventThread*>(
      AfxBeginThread(RUNTIME_CLASS(SoundEventThread), THREAD_PRIORITY_TIME_CRITICAL));
  if (!thread) return nullptr;
  if (!thread->event_) {
    End(thread);
    return nullptr;
  }
  thread->target_.store(target);
  thread->handler_.store(handler);
  return thread;
}

void SoundEventThread::End(SoundEventThread*& thread) {
  if (!thread) return;
  thread->RequestQuit();
  WaitForSingleObject(thread->m_hThread, INFINITE);
  delete thread;
  thread = nullptr;
}

void SoundEventThread::EndAtUnload(SoundEventThread*& thread) {
  if (!thread) return;
  HANDLE parked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  thread->parkOnExit_.store(parked);
  thread->RequestQuit();
  if (!parked) {
    // Nothing to learn its last act from: the object is left to the thread rather than
    // destroyed under it.
    thread = nullptr;
    return;
  }
  // The thread only counts and queues under short locks of this library: its last act comes.
  WaitForSingleObject(parked, INFINITE);
  CloseHandle(parked);
  thread->event_ = nullptr;
  delete thread;
  thread = nullptr;
}

int SoundEventThread::Run() {
  for (;;) {
    // The stop posts its quit, so the wait returns at once after a stop asked for while the
    // handler ran; the device's event set meanwhile is not handled any more.
    const DWORD which = MsgWaitForMultipleObjects(1, &event_, FALSE, INFINITE, QS_ALLINPUT);
    if (QuitRequested()) break;
    if (which == WAIT_OBJECT_0) {
      if (const Handler handler = handler_.load()) handler(target_.load());
      continue;
    }
    // Only the quit is posted here; anything else is taken off so the wait does not return for
    // it again.
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
  return ExitInstance();
}

int SoundEventThread::ExitInstance() {
  m_hSignalWhenDone = parkOnExit_.load();
  return CWinThread::ExitInstance();
}

}  // namespace kvt::voice
