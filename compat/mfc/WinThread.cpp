#include "WinThread.h"

#include "ThreadSlot.h"

namespace {

// Handed to the new thread; the creator waits on `started` before it returns.
struct ThreadStart {
  CWinThread* thread;
  HANDLE started;
};

// The stand-in's object of the running thread.
ThreadSlot<CWinThread*> currentThread;

}  // namespace

CWinThread* AfxGetThread() { return currentThread.Get(); }

bool AfxQuitRequested() {
  const CWinThread* thread = currentThread.Get();
  return thread && thread->QuitRequested();
}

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

bool CWinThread::LetGo() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&AfxBeginThread), &module)) {
    return false;
  }
  heldModule_ = module;
  Fate running = Fate::Running;
  if (fate_.compare_exchange_strong(running, Fate::LetGo)) return true;
  heldModule_ = nullptr;
  FreeLibrary(module);
  return false;
}

bool CWinThread::Finish() {
  Fate running = Fate::Running;
  return fate_.compare_exchange_strong(running, Fate::Finished);
}

void CWinThread::RequestQuit() {
  quitRequested_.store(true);
  // Wakes a loop that waits for its next message.
  PostThreadMessage(WM_QUIT, 0, 0);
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
  MSG msg{};
  for (;;) {
    // A stop asked for while the last message was handled or while this one was awaited: what
    // is queued behind it stays unhandled.
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0 || quitRequested_) break;
    if (got == -1) continue;
    if (msg.hwnd == nullptr) {
      DispatchThreadMessage(msg);
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  quitCode_ = msg.message == WM_QUIT ? msg.wParam : 0;
  return ExitInstance();
}

// The thread's work; gives the event to set as its last act, or none.
HANDLE RunWinThread(void* param, DWORD* exitCode) {
  const ThreadStart* start = static_cast<ThreadStart*>(param);
  CWinThread* self = start->thread;
  currentThread.Set(self);
  // Any message call gives the thread its queue; only then may the creator post to it.
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  SetEvent(start->started);  // `start` belongs to the creator from here on

  *exitCode = static_cast<DWORD>(self->InitInstance() ? self->Run() : self->ExitInstance());
  const HANDLE done = self->m_hSignalWhenDone;
  currentThread.Set(nullptr);
  if (!self->Finish()) {
    // Let go: nobody waits for this thread any more, and the reference it holds keeps this code
    // mapped until the system's FreeLibraryAndExitThread, which does not return here.
    const HMODULE module = self->heldModule_;
    delete self;
    FreeLibraryAndExitThread(module, *exitCode);
  }
  if (self->m_bAutoDelete) delete self;
  return done;
}

extern "C" HANDLE KvtRunWinThread(void* param, DWORD* exitCode) { return RunWinThread(param, exitCode); }

// The thread's start routine. With an event to set, it jumps into SetEvent, which returns
// straight to the system's thread start-up code: that ends the thread with no instruction of
// this module left to run, so the module may be gone by the time the thread's end proceeds.
extern "C" DWORD WINAPI KvtWinThreadStart(void* start);
asm(R"(
    .text
    .p2align 4
    .def KvtWinThreadStart; .scl 2; .type 32; .endef
    .globl KvtWinThreadStart
    .seh_proc KvtWinThreadStart
KvtWinThreadStart:
    subq $56, %rsp
    .seh_stackalloc 56
    .seh_endprologue
    leaq 32(%rsp), %rdx
    call KvtRunWinThread
    testq %rax, %rax
    jnz 1f
    movl 32(%rsp), %eax
    addq $56, %rsp
    ret
1:
    movq %rax, %rcx
    addq $56, %rsp
    rex.W jmp *__imp_SetEvent(%rip)
    .seh_endproc
)");

CWinThread* AfxBeginThread(const CRuntimeClass* runtimeClass, int priority, UINT stackSize,
                           DWORD createFlags, LPSECURITY_ATTRIBUTES security) {
  CWinThread* thread = runtimeClass ? runtimeClass->CreateObject() : nullptr;
  if (!thread) return nullptr;
  ThreadStart start{thread, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  if (!start.started) {
    delete thread;
    return nullptr;
  }
  thread->m_hThread = CreateThread(security, stackSize, &KvtWinThreadStart, &start,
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
