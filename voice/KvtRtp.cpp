// The library's exports and its one voice object: at most one session at a time, each run by a
// worker thread of its own.
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "AsyncNotifier.h"
#include "ClientCallbacks.h"
#include "JitterBuffer.h"
#include "RTPThread.h"
#include "SocketLayer.h"
#include "ThreadSlot.h"
#include "VoiceConstants.h"
#include "WaveApi.h"

using namespace kvt::voice;

namespace {

// How long a close waits for the worker of a failed open (one that has not made its session)
// before it lets it go.
constexpr DWORD kStaleWorkerWaitMs = 10000;
// How long RtpOpen waits for the new worker to have made its session.
constexpr DWORD kSessionStartWaitMs = 10000;
// At unload: how long the worker may take to finish its session before it is ended by force.
constexpr DWORD kUnloadWorkerWaitMs = 5000;
constexpr DWORD kWorkerQueueWaitMs = 300;
// Block lengths the devices are made for; anything else cannot make an output ratio or buffers.
constexpr int32_t kMaxBlockMs = 10000;

class VOIP {
 public:
  // The module's own start of the socket layer, ended by the destructor on whatever thread
  // unloads.
  VOIP() : socketsStarted(StartSockets()), sessionTurn(CreateMutexW(nullptr, FALSE, nullptr)) {}
  virtual ~VOIP();

  RTPThread* thread = nullptr;
  // Counts the workers started, so that a call can tell the one it started from a later one.
  uint64_t workersStarted = 0;
  const bool socketsStarted;
  // Open and close take turns on the session, the worker and the socket layer's starts: a
  // second call waits for the first. A kernel mutex, so that a waiting thread handles the
  // messages sent to it meanwhile, as the closing thread does.
  const HANDLE sessionTurn;

 private:
  static bool StartSockets() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
};

// Read by every export, which the client may call from several threads.
std::atomic<bool> isOpen{false};
VOIP* theVoip = nullptr;
// Held while push-to-talk and the level getters use the worker and while the worker or the open
// state changes, so that they never use a worker that another thread is destroying. The two
// change together: an open session has its worker. Only the thread whose turn it is on the
// session changes them.
std::mutex workerLock;
// Set when the unload begins: an export that the client's code calls from a message the unload's
// wait handles finds the library going.
std::atomic<bool> unloading{false};

class SessionTurn;
// The turn the calling thread holds, if any.
ThreadSlot<SessionTurn*> heldTurn;

// The calling thread's turn on the session, for as long as it lives or until it gives it back.
// The client calls made on the thread meanwhile are held and made once the turn is given back:
// a client that hands them to another of its threads, which then calls RtpOpen or RtpClose and
// waits for the turn, would otherwise wait for itself.
class SessionTurn {
 public:
  enum class Call { Open, Close };

  SessionTurn(HANDLE turn, Call call) : call(call), turn_(Take(turn) ? turn : nullptr) {
    heldTurn.Set(this);
    HoldClientCalls(&held_);
  }
  ~SessionTurn() { GiveBack(); }
  SessionTurn(const SessionTurn&) = delete;
  SessionTurn& operator=(const SessionTurn&) = delete;

  // Gives the turn back, then makes the client calls held during it, in their order.
  void GiveBack() {
    if (given_) return;
    given_ = true;
    HoldClientCalls(nullptr);
    heldTurn.Set(nullptr);
    if (turn_) ReleaseMutex(turn_);
    held_.Deliver();
  }

  const Call call;
  // A close asked for on this thread while an open held the turn: carried out once it is done.
  bool closeAsked = false;

 private:
  static bool Take(HANDLE turn) {
    const OwnHandle own(turn);
    const HANDLE waits[] = {own.get()};
    const DWORD which = WaitHandlingSentMessages(1, waits, INFINITE);
    return which == WAIT_OBJECT_0 || which == WAIT_ABANDONED_0;
  }

  const HANDLE turn_;
  bool given_ = false;
  HeldClientCalls held_;
};

// Why RtpOpen or RtpClose may not be carried out on the calling thread as asked.
enum class Refusal { None, Unloading, LibraryThread, InsideOpen, InsideClose };

Refusal RefusalOnThisThread() {
  if (unloading) return Refusal::Unloading;
  // A worker's callback: a close would wait for the worker's own end, an open for its turn.
  if (AfxGetThread()) return Refusal::LibraryThread;
  if (const SessionTurn* turn = heldTurn.Get())
    return turn->call == SessionTurn::Call::Open ? Refusal::InsideOpen : Refusal::InsideClose;
  return Refusal::None;
}

void SetWorker(VOIP& voip, RTPThread* worker) {
  std::lock_guard<std::mutex> hold(workerLock);
  voip.thread = worker;
  if (worker) ++voip.workersStarted;
}

void MarkOpen() {
  std::lock_guard<std::mutex> hold(workerLock);
  isOpen = true;
}

// The worker goes, and with it the session it ran.
void ClearWorker(VOIP& voip) {
  std::lock_guard<std::mutex> hold(workerLock);
  voip.thread = nullptr;
  isOpen = false;
}

void Post(RTPThread* worker, WPARAM command) {
  worker->PostThreadMessage(WM_RTPCNTRL, command, 0);
}

// Ends the worker and destroys it, but never while its thread still runs. The worker ends
// after the message it is handling, so the wait does not grow with the work queued for it.
void StopWorker(VOIP& voip, DWORD waitMs) {
  RTPThread* worker = voip.thread;
  const OwnHandle thread(worker->m_hThread);
  worker->Stop(nullptr);
  const HANDLE waits[] = {thread.get()};
  const bool ended = WaitHandlingSentMessages(1, waits, waitMs) == WAIT_OBJECT_0;
  ClearWorker(voip);
  // A worker that does not end in time is let go with its object and a reference on this
  // library: it ends without taking further messages, its sound notices are its own, and the
  // library stays mapped until it has ended. One that finished its work meanwhile has only its
  // last steps left.
  if (!ended && worker->LetGo()) {
    RtpLog(L"RTPThread did not end within %u ms; it ends on its own", waitMs);
    return;
  }
  if (!ended) WaitForSingleObject(thread.get(), INFINITE);
  delete worker;
}

// At unload the loader's lock is held and a thread's end needs it: the worker is waited for
// only until its last act, after which its end waits for the lock outside this module. Messages
// sent to this thread are handled meanwhile, so a client callback on the worker that sends to
// the unloading thread's window returns and the worker ends.
void StopWorkerAtUnload(VOIP& voip) {
  RTPThread* worker = voip.thread;
  HANDLE parked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const OwnHandle thread(worker->m_hThread);
  worker->Stop(parked);
  const HANDLE waits[] = {parked, thread.get()};
  const DWORD which = WaitHandlingSentMessages(2, waits, kUnloadWorkerWaitMs);
  if (which != WAIT_OBJECT_0 && which != WAIT_OBJECT_0 + 1) {
    // The worker handles no more messages once stopped and holds no lock of the library while
    // it calls the client: only a client callback that has not returned (and waits for
    // something other than this thread's window) keeps it. It would otherwise return into an
    // unmapped module, so it is ended inside the client's code.
    RtpLog(L"RTPThread did not end within %u ms; ended by force", kUnloadWorkerWaitMs);
    TerminateThread(thread.get(), 0);
  }
  CloseHandle(parked);
  ClearWorker(voip);
  delete worker;
}

VOIP::~VOIP() {
  if (thread) StopWorkerAtUnload(*this);
  if (socketsStarted) WSACleanup();
  if (sessionTurn) CloseHandle(sessionTurn);
}

// RtpClose's work, on the session's turn: the worker of an open session is waited for without
// limit, the worker of a failed open only as long as an open would. One socket-layer end for the
// start of the open session.
void CloseSession() {
  const bool wasOpen = isOpen;
  if (theVoip->thread) StopWorker(*theVoip, wasOpen ? INFINITE : kStaleWorkerWaitMs);
  if (wasOpen) WSACleanup();
}

bool ValidBlockMs(int32_t ms) { return ms >= 1 && ms <= kMaxBlockMs; }

bool StartVoip(const wchar_t* ipText, int32_t packetsizeSpk, int32_t packetsizeMic,
               const wchar_t* mic, const wchar_t* speaker, int32_t jitterDelay, int32_t jitterSize,
               int32_t audioPort) {
  RtpLog(L"Voip started");
  char ansi[257] = {};
  const int converted = ipText ? WideCharToMultiByte(CP_ACP, 0, ipText, -1, ansi, sizeof ansi - 1,
                                                     nullptr, nullptr)
                               : 0;
  const unsigned long address = converted > 0 ? inet_addr(ansi) : INADDR_NONE;
  if (converted <= 1 || address == INADDR_NONE) {
    RtpLog(L"Invalid remote IP");
    return false;
  }
  if (!ValidBlockMs(packetsizeSpk) || !ValidBlockMs(packetsizeMic)) {
    RtpLog(L"Invalid block length: speaker %d ms, microphone %d ms", packetsizeSpk, packetsizeMic);
    return false;
  }
  if (!JitterSettingsCanPlay(jitterDelay, jitterSize)) {
    RtpLog(L"Invalid jitter settings: jitterDelay %d, jitterSize %d can never play", jitterDelay, jitterSize);
    return false;
  }
  auto* worker = static_cast<RTPThread*>(
      AfxBeginThread(RUNTIME_CLASS(RTPThread), THREAD_PRIORITY_TIME_CRITICAL, 0, 0, nullptr));
  SetWorker(*theVoip, worker);
  if (!worker) {
    RtpLog(L"Failed creating RTPThread!");
    return false;
  }
  // A pause that hears the messages sent to this thread, as every wait of the client's thread here.
  WaitHandlingSentMessages(0, nullptr, kWorkerQueueWaitMs);
  worker->CreateSession(static_cast<uint32_t>(address), 0, static_cast<uint32_t>(packetsizeSpk),
                        static_cast<uint32_t>(packetsizeMic), mic, speaker, jitterDelay,
                        jitterSize, audioPort);
  return true;
}

float SessionLevel(bool mic) {
  {
    std::lock_guard<std::mutex> hold(workerLock);
    if (isOpen) return theVoip->thread->Level(mic);
  }
  // The client is called with no lock of the library held.
  ReportStatus(RTP_STATUS_NOT_OPEN, 0);
  return 0.0f;
}

// RtpOpen's work on the session's turn. Gives the number of the worker it left, 0 for none, and
// whether the session opened.
struct OpenResult {
  uint64_t worker = 0;
  bool opened = false;
};

OpenResult OpenSession(int32_t logEnable, RtpStatusCallback statusCallback, RtpLogCallback logCallback,
                       const wchar_t* ip, int32_t port, int32_t packetsizeSpk, int32_t packetsizeMic,
                       int32_t jitterDelay, int32_t jitterSize, const wchar_t* mic, const wchar_t* speaker) {
  StoreClientCallbacks(logEnable, statusCallback, logCallback);
  CloseSession();
  RtpLog(L"IP=%s, port=%d, packetsizeSpk=%d, packetsizeMic=%d, jitterDelay=%d, jitterSize=%d, "
         L"Mic=%s, Speaker=%s",
         ip ? ip : L"", port, packetsizeSpk, packetsizeMic, jitterDelay, jitterSize,
         mic ? mic : L"", speaker ? speaker : L"");
  bool started = false;
  try {
    started = StartVoip(ip, packetsizeSpk, packetsizeMic, mic, speaker, jitterDelay, jitterSize,
                        port);
  } catch (const InvalidAudioDevice&) {
    started = false;
  }
  OpenResult result;
  if (theVoip->thread) result.worker = theVoip->workersStarted;
  // Making the session opens the sound devices, which may start and wait for threads of the
  // sound system; an unload during that would hold the loader's lock those threads need to
  // begin, and the worker could not end. So the session is made before RtpOpen returns, and
  // an open whose session is not made in time fails; the next open, close or unload stops the
  // worker, or lets it go if it still does not end.
  if (started && !theVoip->thread->Settle(kSessionStartWaitMs)) {
    RtpLog(L"RTPThread did not make the session within %u ms", kSessionStartWaitMs);
    started = false;
  }
  if (!started) {
    // Only an open session is ended by RtpClose, and with it this start of the socket layer.
    WSACleanup();
    RtpLog(L"RTP VOIP Open failed");
    ReportStatus(RTP_STATUS_OPEN_FAILED, 0);
    return result;
  }
  MarkOpen();
  ReportStatus(RTP_STATUS_OPENED, 0);
  result.opened = true;
  return result;
}

// The idle worker of a session just opened switches it on at once and reports that audio may
// arrive: posted once the client has heard of the open, and only while that session is still open.
void SwitchSessionOn(uint64_t worker) {
  std::lock_guard<std::mutex> hold(workerLock);
  if (!isOpen || theVoip->workersStarted != worker) return;
  Post(theVoip->thread, RTPCNTRL_MIC_ON);
  Post(theVoip->thread, RTPCNTRL_AUDIO_ON);
}

// A close that the client asked for inside RtpOpen: it ends what that open left, unless another
// call has ended it since.
void CloseWhatWasOpened(uint64_t worker) {
  if (worker == 0) return;
  SessionTurn turn(theVoip->sessionTurn, SessionTurn::Call::Close);
  if (theVoip->thread && theVoip->workersStarted == worker) CloseSession();
}

void RefuseOpen(Refusal refusal, RtpStatusCallback statusCallback, RtpLogCallback logCallback) {
  switch (refusal) {
    case Refusal::Unloading:
      RtpLogTo(logCallback, L"%s", kOpenInUnload);
      return;
    case Refusal::LibraryThread:
      RtpLogTo(logCallback, L"%s", kOpenOnLibraryThread);
      break;
    default:
      RtpLogTo(logCallback, L"%s", kOpenInsideCall);
      break;
  }
  ReportStatusTo(statusCallback, RTP_STATUS_OPEN_FAILED, 0);
}

void RefuseClose(Refusal refusal) {
  switch (refusal) {
    case Refusal::Unloading:
      RtpLog(L"%s", kCloseInUnload);
      break;
    case Refusal::LibraryThread:
      RtpLog(L"%s", kCloseOnLibraryThread);
      break;
    case Refusal::InsideOpen:
      heldTurn.Get()->closeAsked = true;
      RtpLog(L"%s", kCloseInsideOpen);
      break;
    default:
      RtpLog(L"%s", kCloseInsideClose);
      break;
  }
}

}  // namespace

extern "C" {

__declspec(dllexport) void RtpGetVersion(int32_t* major, int32_t* minor, int32_t* build) {
  if (major) *major = 1;
  if (minor) *minor = 1;
  if (build) *build = 2;
}

__declspec(dllexport) void RtpClose() {
  if (const Refusal refusal = RefusalOnThisThread(); refusal != Refusal::None) {
    RefuseClose(refusal);
    return;
  }
  SessionTurn turn(theVoip->sessionTurn, SessionTurn::Call::Close);
  // The worker switches microphone, playback and push-to-talk off as it ends.
  CloseSession();
}

__declspec(dllexport) int32_t RtpOpen(int32_t logEnable, RtpStatusCallback statusCallback,
                                      RtpLogCallback logCallback, const wchar_t* ip, int32_t port,
                                      int32_t packetsizeSpk, int32_t packetsizeMic,
                                      int32_t jitterDelay, int32_t jitterSize, const wchar_t* mic,
                                      const wchar_t* speaker) {
  // Refused before anything is started or stored: the call changes nothing.
  if (const Refusal refusal = RefusalOnThisThread(); refusal != Refusal::None) {
    RefuseOpen(refusal, statusCallback, logEnable ? logCallback : nullptr);
    return 0;
  }
  WSADATA data;
  if (const int error = WSAStartup(MAKEWORD(2, 2), &data)) return error;
  SessionTurn turn(theVoip->sessionTurn, SessionTurn::Call::Open);
  const OpenResult result = OpenSession(logEnable, statusCallback, logCallback, ip, port, packetsizeSpk,
                                        packetsizeMic, jitterDelay, jitterSize, mic, speaker);
  turn.GiveBack();
  if (result.opened) SwitchSessionOn(result.worker);
  if (turn.closeAsked) CloseWhatWasOpened(result.worker);
  return 0;
}

__declspec(dllexport) bool RtpIsOpen() { return isOpen; }

__declspec(dllexport) float RtpGetMicVolume() { return SessionLevel(true); }

__declspec(dllexport) float RtpGetSpeakerVolume() { return SessionLevel(false); }

__declspec(dllexport) void RtpSetPTT(bool active) {
  std::lock_guard<std::mutex> hold(workerLock);
  if (isOpen) Post(theVoip->thread, active ? RTPCNTRL_PTT_ACTIVATED : RTPCNTRL_PTT_DEACTIVATED);
}

}  // extern "C"

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    theVoip = new VOIP;
  } else if (reason == DLL_PROCESS_DETACH && theVoip) {
    unloading = true;
    // At process end the other threads are already gone: nothing is left to stop.
    if (reserved == nullptr) {
      delete theVoip;
      AfxSocketClassEnd();
    }
    theVoip = nullptr;
  }
  return TRUE;
}
