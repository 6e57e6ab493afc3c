// Stand-in for the MFC worker-thread pieces the voice library uses: a runtime class for dynamic
// creation, CWinThread with its thread message loop and a small message map of thread messages,
// and AfxBeginThread with a start handshake (the new thread owns a message queue before the
// caller gets it back, so posting at once never fails with "no queue").
#pragma once

#include <windows.h>

#include <atomic>

class CWinThread;

// What DECLARE_DYNCREATE gives a class: its name and a way to make one.
struct CRuntimeClass {
  const char* m_lpszClassName;
  CWinThread* (*m_pfnCreateObject)();
  CWinThread* CreateObject() const { return m_pfnCreateObject ? m_pfnCreateObject() : nullptr; }
};

// Handler of one thread message: wParam and lParam as posted.
using AFX_THREAD_HANDLER = void (CWinThread::*)(WPARAM, LPARAM);

struct AFX_MSGMAP_ENTRY {
  UINT message;
  AFX_THREAD_HANDLER handler;
};

// A class's entries end with a { 0, nullptr } entry; `base` is the parent class's map.
struct AFX_MSGMAP {
  const AFX_MSGMAP* base;
  const AFX_MSGMAP_ENTRY* entries;
};

class CWinThread {
 public:
  CWinThread() = default;
  CWinThread(const CWinThread&) = delete;
  CWinThread& operator=(const CWinThread&) = delete;

  virtual const CRuntimeClass* GetRuntimeClass() const;
  virtual ~CWinThread();
  virtual const AFX_MSGMAP* GetMessageMap() const;
  // Runs on the new thread before the message loop; FALSE ends the thread at once.
  virtual BOOL InitInstance();
  // Runs on the thread after the loop ended; its result is the thread's exit code.
  virtual int ExitInstance();
  // The message loop: thread messages through the message map, window messages dispatched,
  // until WM_QUIT; then ExitInstance.
  virtual int Run();

  BOOL PostThreadMessage(UINT message, WPARAM wParam, LPARAM lParam);

  // Ends the message loop after the message being handled, whatever is still queued behind it:
  // how soon the thread ends must not depend on how much work waits for it. Any thread.
  void RequestQuit();
  bool QuitRequested() const { return quitRequested_.load(); }

  // Any thread, for a thread whose end was asked for but did not come in time: the object and a
  // reference on this module become the thread's own. It deletes the object when it ends and
  // frees the module as its last act, so the module stays mapped for as long as the thread runs,
  // whatever the code that let it go does next. False when the thread had already finished its
  // work: the caller then waits for its end and deletes the object as usual.
  bool LetGo();

  HANDLE m_hThread = nullptr;
  DWORD m_nThreadID = 0;
  // When set by the time ExitInstance returns, the thread sets this event as its very last act,
  // after which no code of this module runs on it: a module being unloaded can wait for it
  // under the loader's lock, which the thread's own end needs and then waits for outside it.
  // The thread's exit code is then not ExitInstance's.
  HANDLE m_hSignalWhenDone = nullptr;
  // TRUE: the object deletes itself when the thread ends. The voice worker switches it off and
  // is destroyed by the code that waited for it.
  BOOL m_bAutoDelete = TRUE;

  static const CRuntimeClass classCWinThread;

 protected:
  static const AFX_MSGMAP messageMap;

 private:
  friend HANDLE RunWinThread(void* start, DWORD* exitCode);
  bool DispatchThreadMessage(const MSG& msg);

  // At the end of the thread's work: false when the thread was let go.
  bool Finish();

  enum class Fate { Running, Finished, LetGo };

  WPARAM quitCode_ = 0;
  std::atomic<bool> quitRequested_{false};
  std::atomic<Fate> fate_{Fate::Running};
  // The module reference a thread that was let go holds.
  HMODULE heldModule_ = nullptr;

  friend CWinThread* AfxBeginThread(const CRuntimeClass*, int, UINT, DWORD, LPSECURITY_ATTRIBUTES);
};

// Makes the object through its runtime class and starts its thread; returns once the thread has
// a message queue, or nullptr when the object or the thread could not be made.
CWinThread* AfxBeginThread(const CRuntimeClass* runtimeClass, int priority = THREAD_PRIORITY_NORMAL,
                           UINT stackSize = 0, DWORD createFlags = 0,
                           LPSECURITY_ATTRIBUTES security = nullptr);

// The object of the calling thread when this stand-in started it, otherwise nullptr.
CWinThread* AfxGetThread();

// True on a thread of this stand-in whose end has been asked for: for handlers that loop over
// work of their own, so they return to the message loop at once.
bool AfxQuitRequested();

#define RUNTIME_CLASS(cls) (&cls::class##cls)

#define DECLARE_DYNCREATE(cls)                              \
 public:                                                    \
  static const CRuntimeClass class##cls;                    \
  static CWinThread* CreateObject();                        \
  const CRuntimeClass* GetRuntimeClass() const override;

#define IMPLEMENT_DYNCREATE(cls)                                            \
  CWinThread* cls::CreateObject() { return new cls; }                       \
  const CRuntimeClass cls::class##cls = {#cls, &cls::CreateObject};         \
  const CRuntimeClass* cls::GetRuntimeClass() const { return &class##cls; }

#define DECLARE_MESSAGE_MAP()                       \
 protected:                                         \
  static const AFX_MSGMAP_ENTRY messageEntries[];   \
  static const AFX_MSGMAP messageMap;               \
  const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(cls, base)                                         \
  const AFX_MSGMAP* cls::GetMessageMap() const { return &cls::messageMap; } \
  const AFX_MSGMAP cls::messageMap = {&base::messageMap, cls::messageEntries}; \
  const AFX_MSGMAP_ENTRY cls::messageEntries[] = {

#define ON_THREAD_MESSAGE(message, handler) \
  {message, static_cast<AFX_THREAD_HANDLER>(handler)},

#define END_MESSAGE_MAP() \
  {0, nullptr}            \
  }                       \
  ;
