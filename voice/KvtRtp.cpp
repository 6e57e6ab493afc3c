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
#include "VoiceConstants.h"
#include "WaveApi.h"

using namespace kvt::voice;

namespace {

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
  VOIP() : socketsStarted(StartSockets()) {}
  virtual ~VOIP();

  RTPThread* thread = nullptr;
  const bool socketsStarted;

 private:
  static bool StartSockets() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
};

// Read by every export, which the client may call from several threads.
std::atomic<bool> isOpen{false};
VOIP* theVoip = nullptr;
// Held while the level getters use the worker and while the worker is replaced or let go, so
// a getter never reads a worker that another thread is destroying.
std::mutex workerLock;

void SetWorker(VOIP& voip, RTPThread* worker) {
  std::lock_guard<std::mutex> hold(workerLock);
  voip.thread = worker;
}

void Post(RTPThread* worker, WPARAM command) {
  worker->PostThreadMessage(WM_RTPCNTRL, command, 0);
}

// Ends the worker and destroys it, but never while its thread still runs. The worker ends
// after the message it is handling, so the wait does not grow with the work queued for it.
void StopWorker(VOIP& voip, DWORD waitMs) {
  RTPThread* worker = voip.thread;
  worker->Stop(nullptr);
  const bool ended = WaitHandlingSentMessages(1, &worker->m_hThread, waitMs) == WAIT_OBJECT_0;
  SetWorker(voip, nullptr);
  // A worker that does not end keeps its object; it is let go rather than destroyed under it.
  // It ends without taking further messages, and its sound notices are its own.
  if (ended) delete worker;
}

// At unload the loader's lock is held and a thread's end needs it: the worker is waited for
// only until its last act, after which its end waits for the lock outside this module. Messages
// sent to this thread are handled meanwhile, so a client callback on the worker that sends to
// the unloading thread's window returns and the worker ends.
void StopWorkerAtUnload(VOIP& voip) {
  RTPThread* worker = voip.thread;
  HANDLE parked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  worker->Stop(parked);
  const HANDLE waits[] = {parked, worker->m_hThread};
  const DWORD which = WaitHandlingSentMessages(2, waits, kUnloadWorkerWaitMs);
  if (which != WAIT_OBJECT_0 && which != WAIT_OBJECT_0 + 1) {
    // The worker handles no more messages once stopped and holds no lock of the library while
    // it calls the client: only a client callback that has not returned (and waits for
    // something other than this thread's window) keeps it. It would otherwise return into an
    // unmapped module, so it is ended inside the client's code.
    RtpLog(L"RTPThread did not end within %u ms; ended by force", kUnloadWorkerWaitMs);
    TerminateThread(worker->m_hThread, 0);
  }
  CloseHandle(parked);
  SetWorker(voip, nullptr);
  delete worker;
}

VOIP::~VOIP() {
  if (thread) StopWorkerAtUnload(*this);
  if (socketsStarted) WSACleanup();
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
  if (theVoip->thread) StopWorker(*theVoip, kStaleWorkerWaitMs);
  auto* worker = static_cast<RTPThread*>(
      AfxBeginThread(RUNTIME_CLASS(RTPThread), THREAD_PRIORITY_TIME_CRITICAL, 0, 0, nullptr));
  SetWorker(*theVoip, worker);
  if (!worker) {
    RtpLog(L"Failed creating RTPThread!");
    return false;
  }
  Sleep(kWorkerQueueWaitMs);
  worker->CreateSession(static_cast<uint32_t>(address), 0, static_cast<uint32_t>(packetsizeSpk),
                        static_cast<uint32_t>(packetsizeMic), mic, speaker, jitterDelay,
                        jitterSize, audioPort);
  return true;
}

float SessionLevel(bool mic) {
  if (!isOpen) {
    ReportStatus(RTP_STATUS_NOT_OPEN, 0);
    return 0.0f;
  }
  std::lock_guard<std::mutex> hold(workerLock);
  RTPThread* worker = theVoip->thread;
  return worker ? worker->Level(mic) : 0.0f;
}

}  // namespace

extern "C" {

__declspec(dllexport) void RtpGetVersion(int32_t* major, int32_t* minor, int32_t* build) {
  if (major) *major = 1;
  if (minor) *minor = 1;
  if (build) *build = 2;
}

__declspec(dllexport) void RtpClose() {
  if (!isOpen) return;
  // The worker switches microphone, playback and push-to-talk off as it ends.
  if (theVoip->thread) StopWorker(*theVoip, INFINITE);
  isOpen = false;
  WSACleanup();
}

__declspec(dllexport) int32_t RtpOpen(int32_t logEnable, RtpStatusCallback statusCallback,
                                      RtpLogCallback logCallback, const wchar_t* ip, int32_t port,
                                      int32_t packetsizeSpk, int32_t packetsizeMic,
                                      int32_t jitterDelay, int32_t jitterSize, const wchar_t* mic,
                                      const wchar_t* speaker) {
  WSADATA data;
  if (const int error = WSAStartup(MAKEWORD(2, 2), &data)) return error;
  StoreClientCallbacks(logEnable, statusCallback, logCallback);
  RtpClose();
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
  // Making the session opens the sound devices, which may start and wait for threads of the
  // sound system; an unload during that would hold the loader's lock those threads need to
  // begin, and the worker could not end. So the session is made before RtpOpen returns, and
  // an open whose session is not made in time fails; the next open, close or unload stops the
  // worker.
  if (started && !theVoip->thread->Settle(kSessionStartWaitMs)) {
    RtpLog(L"RTPThread did not make the session within %u ms", kSessionStartWaitMs);
    started = false;
  }
  if (!started) {
    // Only an open session is ended by RtpClose, and with it this start of the socket layer.
    WSACleanup();
    RtpLog(L"RTP VOIP Open failed");
    ReportStatus(RTP_STATUS_OPEN_FAILED, 0);
    return 0;
  }
  // The idle worker switches the session on at once and reports that audio may arrive: the
  // client hears of the open first.
  isOpen = true;
  ReportStatus(RTP_STATUS_OPENED, 0);
  Post(theVoip->thread, RTPCNTRL_MIC_ON);
  Post(theVoip->thread, RTPCNTRL_AUDIO_ON);
  return 0;
}

__declspec(dllexport) bool RtpIsOpen() { return isOpen; }

__declspec(dllexport) float RtpGetMicVolume() { return SessionLevel(true); }

__declspec(dllexport) float RtpGetSpeakerVolume() { return SessionLevel(false); }

__declspec(dllexport) void RtpSetPTT(bool active) {
  if (!isOpen || !theVoip->thread) return;
  Post(theVoip->thread, active ? RTPCNTRL_PTT_ACTIVATED : RTPCNTRL_PTT_DEACTIVATED);
}

}  // extern "C"

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    theVoip = new VOIP;
  } else if (reason == DLL_PROCESS_DETACH && theVoip) {
    // At process end the other threads are already gone: nothing is left to stop.
    if (reserved == nullptr) {
      delete theVoip;
      AfxSocketClassEnd();
    }
    theVoip = nullptr;
  }
  return TRUE;
}
