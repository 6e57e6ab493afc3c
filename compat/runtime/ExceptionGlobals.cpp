// The C++ runtime's per-thread exception state (the caught exceptions and the count of uncaught
// ones), kept in a TLS index of this module's own instead of the toolchain's emulated thread-local
// storage, which takes an index for each loaded copy of a library and never gives it back.
// Linked into each library that may be unloaded; its definitions take the place of the runtime's.
#include <windows.h>

#include <cstdlib>

#include "ThreadSlot.h"

namespace {

// The layout the runtime uses (the C++ ABI's __cxa_eh_globals), in a list of every thread's, so
// that the module's unload frees those of threads that outlive it.
struct EhGlobals {
  void* caughtExceptions;
  unsigned int uncaughtExceptions;
  EhGlobals* next;
  EhGlobals* previous;
};

SRWLOCK listLock = SRWLOCK_INIT;
EhGlobals* first = nullptr;

void Unlink(EhGlobals* globals) {
  if (globals->previous) globals->previous->next = globals->next;
  else first = globals->next;
  if (globals->next) globals->next->previous = globals->previous;
}

// Destroyed at unload after DllMain's detach, when no code of the module runs any more.
class ThreadGlobals {
 public:
  ~ThreadGlobals() {
    while (first) {
      EhGlobals* globals = first;
      first = globals->next;
      HeapFree(GetProcessHeap(), 0, globals);
    }
  }

  EhGlobals* Mine() const { return slot_.Get(); }

  EhGlobals* MineOrNew() {
    if (EhGlobals* globals = slot_.Get()) return globals;
    auto* globals =
        static_cast<EhGlobals*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(EhGlobals)));
    // Without memory there is no exception handling at all; the runtime's own aborts too.
    if (!globals) std::abort();
    AcquireSRWLockExclusive(&listLock);
    globals->next = first;
    if (first) first->previous = globals;
    first = globals;
    ReleaseSRWLockExclusive(&listLock);
    slot_.Set(globals);
    return globals;
  }

  // At the end of a thread that used it.
  void Release() {
    EhGlobals* globals = slot_.Get();
    if (!globals) return;
    slot_.Set(nullptr);
    AcquireSRWLockExclusive(&listLock);
    Unlink(globals);
    ReleaseSRWLockExclusive(&listLock);
    HeapFree(GetProcessHeap(), 0, globals);
  }

 private:
  ThreadSlot<EhGlobals*> slot_;
};

ThreadGlobals threadGlobals;

void NTAPI ThreadEnd(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_THREAD_DETACH) threadGlobals.Release();
}

}  // namespace

// Called by the loader at each thread's end, like the thread library's own callback.
extern "C" __attribute__((section(".CRT$XLB"), used)) const PIMAGE_TLS_CALLBACK kvtEhGlobalsThreadEnd =
    ThreadEnd;

extern "C" void* __cxa_get_globals() noexcept { return threadGlobals.MineOrNew(); }

extern "C" void* __cxa_get_globals_fast() noexcept { return threadGlobals.Mine(); }
