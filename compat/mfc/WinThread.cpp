#include "WinThread.h"

namespace {

// Handed to the new thread; the creator waits on `started` before it returns.
struct ThreadStart {
  CWinThread* thread;
  HANDLE started;
};

}  // namespace

const CRuntimeClass CWinThread::classCWinThread = {"CWinThread", nullptr};
const AFX_MSGMAP CWinThread::messageMap = {nullptr, nullptr};

const CRuntimeClass* CWinThread::GetRuntimeClass() const { return &classCWinThread; }

CWinThread::~CWinThread() {
  if (m_hThread) CloseHandle(m_hThread);
}

const AFX_MSGMAP* CWinThread::GetMessageMap() const { return &messageMap; }

BOOL CWinThread::InitInstance() { return TRUE; }

int CWinThread::ExitInstance() { return static_cast<int>(quitCode_); }

BOOL CWinThread::PostThreadMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  return ::PostThreadMessageW(m_nThreadID, message, wParam, lParam);
}

bool CWinThread::DispatchThreadMessage(const MSG& msg) {
  for (const AFX_MSGMAP* map = GetMessageMap(); map; map = map->base) {
    for (const AFX_MSGMAP_ENTRY* e = map->entries; e && e->handler; ++e) {
      if (e->message == msg.message) {
        (this->*(e->handler))(msg.wParam, msg.lParam);
        return true;
      }
    }
  }
  return false;
}

int CWinThread::Run() {
  MSG msg;
  for (;;) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) break;
    if (got == -1) continue;
    if (msg.hwnd == nullptr) {
      DispatchThreadMessage(msg);
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  quitCode_ = msg.wParam;
  return ExitInstance();
}

DWORD WINAPI CWinThread::ThreadEntry(void* param) {
  const ThreadStart* start = static_cast<ThreadStart*>(param);
  CWinThread* self = start->thread;
  // Any message call gives the thread its queue; only then may the creator post to it.
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  SetEvent(start->started);  // `start` belongs to the creator from here on

  const int exitCode = self->InitInstance() ? self->Run() : self->ExitInstance();
  if (self->m_bAutoDelete) delete self;
  return static_cast<DWORD>(exitCode);
}

CWinThread* AfxBeginThread(const CRuntimeClass* runtimeClass, int priority, UINT stackSize,
                           DWORD createFlags, LPSECURITY_ATTRIBUTES security) {
  CWinThread* thread = runtimeClass ? runtimeClass->CreateObject() : nullptr;
  if (!thread) return nullptr;
  ThreadStart start{thread, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  if (!start.started) {
    delete thread;
    return nullptr;
  }
  thread->m_hThread = CreateThread(security, stackSize, &CWinThread::ThreadEntry, &start,
                                   CREATE_SUSPENDED, &thread->m_nThreadID);
  if (!thread->m_hThread) {
    CloseHandle(start.started);
    delete thread;
    return nullptr;
  }
  SetThreadPriority(thread->m_hThread, priority);
  ResumeThread(thread->m_hThread);
  WaitForSingleObject(start.started, INFINITE);
  CloseHandle(start.started);
  if (createFlags & CREATE_SUSPENDED) SuspendThread(thread->m_hThread);
  return thread;
}
