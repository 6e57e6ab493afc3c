/*
 * Runs the voice session's worker thread: client-side calls build requests and post them as thread
 * messages, and the worker's message loop applies them to the single UnicastRTP it owns.
 * CreateSession packages the parameters on the caller's thread and hands them over through
 * WM_RTPCNTRL, where OnControl creates the session or switches playback, capture and push-to-talk
 * on it. Settle posts a marker message and waits for the worker to reach it while still servicing
 * messages sent to the waiting thread. Level reads device levels from other threads under a lock
 * that ExitInstance also takes when it detaches the session, and ExitInstance tears down in an
 * order set by whether Stop was given a handle to park on.
 */
#include "RTPThread.h"

#include "AsyncNotifier.h"
#include "ClientCallbacks.h"
#include "SocketLayer.h"
#include "VoiceConstants.h"

namespace kvt::voice {
namespace {

// Indexed directly by the command value, so the order must match RtpControl; slot 0 is never read
// because OnControl rejects anything outside 1 to 7 first.
const wchar_t* const kCommandNames[] = {
    nullptr,
    L"RTPCNTRL_AUDIO_ON",
    L"RTPCNTRL_AUDIO_OFF",
    L"RTPCNTRL_MIC_ON",
    L"RTPCNTRL_MIC_OFF",
    L"RTPCNTRL_CREATE_SESS",
    L"RTPCNTRL_PTT_ACTIVATED",
    L"RTPCNTRL_PTT_DEACTIVATED",
};

}  // namespace

IMPLEMENT_DYNCREATE(RTPThread)

BEGIN_MESSAGE_MAP(RTPThread, CWinThread)
  ON_THREAD_MESSAGE(WM_RTPCNTRL, &RTPThread::OnControl)
  ON_THREAD_MESSAGE(WM_ASYNC_NOTIFY, &RTPThread::OnAsyncNotify)
  ON_THREAD_MESSAGE(WM_RTP_SETTLE, &RTPThread::OnSettle)
END_MESSAGE_MAP()

RTPThread::RTPThread() : settled_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  // The thread object outlives its thread, so its owner deletes it and can still use it after the
  // worker ends.
  m_bAutoDelete = FALSE;
}

RTPThread::~RTPThread() {
  if (settled_) CloseHandle(settled_);
}

DWORD WaitHandlingSentMessages(DWORD count, const HANDLE* handles, DWORD ms) {
  // The deadline is fixed once and each pass recomputes what remains: with ms 500 and a sent
  // message handled after 300 ms, the next wait gets 200.
  const ULONGLONG end = ms == INFINITE ? 0 : GetTickCount64() + ms;
  for (;;) {
    DWORD left = INFINITE;
    if (ms != INFINITE) {
      const ULONGLONG now = GetTickCount64();
      left = now >= end ? 0 : static_cast<DWORD>(end - now);
    }
    const DWORD which = MsgWaitForMultipleObjects(count, handles, FALSE, left, QS_SENDMESSAGE);
    if (which < WAIT_OBJECT_0 + count) return which;
    // A mutex whose owner ended without giving it back is owned now.
    if (which >= WAIT_ABANDONED_0 && which < WAIT_ABANDONED_0 + count) return which;
    // Anything other than a handle, an abandoned mutex or the message slot, such as a timeout or a
    // failed wait, reports WAIT_TIMEOUT.
    if (which != WAIT_OBJECT_0 + count) return WAIT_TIMEOUT;
    // Handles only sent messages; posted ones stay for the thread's own loop.
    MSG msg;
    // The peek delivers the pending sent messages; PM_NOREMOVE leaves the queue untouched, and the
    // loop then waits again for the time left.
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
}

bool RTPThread::Settle(DWORD ms) {
  if (!settled_) return false;
  // Reset before posting, so a signal left by an earlier Settle cannot end this wait; the marker
  // is handled only after every message already queued, and OnSettle signals then.
  ResetEvent(settled_);
  const OwnHandle settled(settled_);
  const HANDLE waits[] = {settled.get()};
  // False when the event was never created, the post fails, or the wait ends any other way than by
  // the event.
  return PostThreadMessage(WM_RTP_SETTLE, 0, 0) && WaitHandlingSentMessages(1, waits, ms) == WAIT_OBJECT_0;
}

void RTPThread::Stop(HANDLE parked) {
  // Stored before the quit request, so ExitInstance, which runs on the worker, sees the handle.
  parkOnExit_.store(parked);
  RequestQuit();
}

void RTPThread::OnSettle(WPARAM, LPARAM) { SetEvent(settled_); }

float RTPThread::Level(bool mic) {
  // The same lock ExitInstance holds while detaching the session, so the session cannot be deleted
  // between the load and the level read.
  std::lock_guard<std::mutex> hold(levelLock_);
  UnicastRTP* s = session.load();
  if (!s) return 0.0f;
  return mic ? s->engine().micLevel.load() : s->engine().speakerLevel.load();
}

BOOL RTPThread::InitInstance() {
  // Installs this worker's own notifier list before any socket or device exists; ExitInstance
  // removes it after the session is gone.
  UseNotifierList(&notifiers_);
  AfxSocketInit();
  return TRUE;
}

int RTPThread::ExitInstance() {
  HANDLE parked = parkOnExit_.load();
  // The stop's commands run here, not behind the messages still queued.
  if (!parked) {
    OnControl(RTPCNTRL_MIC_OFF, 0);
    OnControl(RTPCNTRL_AUDIO_OFF, 0);
  }
  OnControl(RTPCNTRL_PTT_DEACTIVATED, 0);
  UnicastRTP* s = nullptr;
  {
    std::lock_guard<std::mutex> hold(levelLock_);
    // Detached under the lock, so a concurrent Level sees either the live session or null.
    s = session.exchange(nullptr);
  }
  if (s) {
    // The socket goes first, so no packet reaches the session while its flags are cleared and it
    // is deleted.
    s->CloseSocket();
    s->engine().audioOn = false;
    s->engine().micOn = false;
    // Closing a sound device ends threads of the sound system, which the loader's lock held by
    // the unload would stop: at unload the devices are only reset.
    if (parked) s->AbandonDevices();
    delete s;
  }
  // Socket support ends only after the session's socket is destroyed.
  AfxSocketTerm();
  UseNotifierList(nullptr);
  // Null for a close; at unload this is the handle Stop received, passed on for the base class to
  // set at the end.
  m_hSignalWhenDone = parked;
  return CWinThread::ExitInstance();
}

void RTPThread::OnControl(WPARAM command, LPARAM record) {
  // Rejects 0 and anything above 7 before the value indexes kCommandNames.
  if (command < RTPCNTRL_AUDIO_ON || command > RTPCNTRL_PTT_DEACTIVATED) return;
  RtpLog(L"%s", kCommandNames[command]);
  if (command == RTPCNTRL_CREATE_SESS) {
    if (record) {
      // Takes ownership of the record CreateSession posted; a null record is ignored.
      CreateSessionNow(std::unique_ptr<SessionParams>(reinterpret_cast<SessionParams*>(record)));
    }
    return;
  }
  UnicastRTP* s = session.load();
  // Every command other than session creation needs a session and is dropped without one.
  if (!s) return;
  SessionEngine& engine = s->engine();
  switch (command) {
    case RTPCNTRL_AUDIO_ON:
    case RTPCNTRL_AUDIO_OFF:
      s->SetPlayback(command == RTPCNTRL_AUDIO_ON);
      break;
    case RTPCNTRL_MIC_ON:
      // The micOn flag keeps a repeated MIC_ON or MIC_OFF from starting or stopping capture twice.
      if (!engine.micOn) {
        engine.micOn = true;
        s->input().StartCapture();
      }
      break;
    case RTPCNTRL_MIC_OFF:
      if (engine.micOn) {
        engine.micOn = false;
        s->input().StopCapture();
      }
      break;
    case RTPCNTRL_PTT_ACTIVATED:
    case RTPCNTRL_PTT_DEACTIVATED:
      engine.ptt = command == RTPCNTRL_PTT_ACTIVATED;
      break;
    default:
      break;
  }
}

void RTPThread::CreateSessionNow(std::unique_ptr<SessionParams> params) {
  auto* s = new UnicastRTP(*params);
  // Published before the socket opens, so the session and its devices exist even when the
  // connection fails; the session keeps its own copy of the parameters, which are freed on return.
  session.store(s);
  if (!s->OpenSocket(SessionPort(*params), params->ip)) {
    RtpLog(L"Failed to create connection for sound transport");
  }
  // Push-to-talk starts released in every new session.
  s->engine().ptt = false;
}

void RTPThread::OnAsyncNotify(WPARAM, LPARAM record) { DispatchAsyncNotify(record); }

void RTPThread::CreateSession(uint32_t ip, uint8_t channel, uint32_t packetsizeSpk,
                              uint32_t packetsizeMic, const wchar_t* mic, const wchar_t* speaker,
                              int32_t jitterDelay, int32_t jitterSize, int32_t audioPort) {
  auto params = std::make_unique<SessionParams>();
  params->ip = ip;
  params->channel = channel;
  params->jitterDelay = jitterDelay;
  params->jitterSize = jitterSize;
  // The microphone first: with both unknown only its look-up runs.
  params->micDevice = FindWaveInDevice(mic);
  params->packetsizeMic = packetsizeMic;
  CopyDeviceName(params->micName, mic);
  params->speakerDevice = FindWaveOutDevice(speaker);
  params->packetsizeSpk = packetsizeSpk;
  CopyDeviceName(params->speakerName, speaker);
  params->audioPort = audioPort;
  RtpLog(L"New Session %s", DescribeSession(*params).c_str());
  // If the post fails the unique_ptr still owns the record and frees it on return.
  if (PostThreadMessage(WM_RTPCNTRL, RTPCNTRL_CREATE_SESS, reinterpret_cast<LPARAM>(params.get()))) {
    params.release();  // the worker owns it now
  } else {
    RtpLog(L"RTPThread::CreateSession, failed sending message RTPCNTRL_CREATE_SESS");
  }
}

}  // namespace kvt::voice
