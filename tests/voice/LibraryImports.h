// What the tests see of the shipped library's calls into the system, through its import table:
// its starts and ends of the socket layer, and the threads that wait in it while handling the
// messages sent to them.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

namespace kvttest {

// Points the library's import of `function` from `dll` at `replacement`; the function it called
// before, or nullptr when it imports no such function.
inline void* ReplaceImport(HMODULE library, const char* dll, const char* function, void* replacement) {
  auto* base = reinterpret_cast<BYTE*>(library);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); entry->Name; ++entry) {
    if (_stricmp(reinterpret_cast<const char*>(base + entry->Name), dll) != 0) continue;
    auto* name = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->OriginalFirstThunk);
    auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
    for (; name->u1.AddressOfData; ++name, ++slot) {
      if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal)) continue;
      const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) != 0) continue;
      DWORD protection = 0;
      VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE, &protection);
      void* before = reinterpret_cast<void*>(slot->u1.Function);
      slot->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, protection, &protection);
      return before;
    }
  }
  return nullptr;
}

// The library's starts and ends of the socket layer.
class SocketLayerCount {
 public:
  // Counts from zero the calls of the library loaded at `library`; false when it imports neither.
  static bool Watch(HMODULE library) {
    starts = ends = 0;
    realStartup = reinterpret_cast<int(WINAPI*)(WORD, LPWSADATA)>(
        ReplaceImport(library, "ws2_32.dll", "WSAStartup", reinterpret_cast<void*>(&CountedStartup)));
    realCleanup = reinterpret_cast<int(WINAPI*)()>(
        ReplaceImport(library, "ws2_32.dll", "WSACleanup", reinterpret_cast<void*>(&CountedCleanup)));
    return realStartup && realCleanup;
  }

  static inline std::atomic<int> starts{0};
  static inline std::atomic<int> ends{0};

 private:
  static int WINAPI CountedStartup(WORD version, LPWSADATA data) {
    const int result = realStartup(version, data);
    if (result == 0) ++starts;
    return result;
  }
  static int WINAPI CountedCleanup() {
    ++ends;
    return realCleanup();
  }

  static inline int(WINAPI* realStartup)(WORD, LPWSADATA) = nullptr;
  static inline int(WINAPI* realCleanup)() = nullptr;
};

// The threads that have entered one of the library's waits that handle sent messages: a test
// knows from it that a thread is waiting in the library, without a pause standing in for that.
class LibraryWaits {
 public:
  static bool Watch(HMODULE library) {
    Forget();
    real = reinterpret_cast<decltype(&MsgWaitForMultipleObjects)>(ReplaceImport(
        library, "user32.dll", "MsgWaitForMultipleObjects", reinterpret_cast<void*>(&Observed)));
    return real != nullptr;
  }
  static void Forget() {
    std::lock_guard<std::mutex> hold(lock);
    threads.clear();
  }
  static bool Entered(DWORD thread) {
    std::lock_guard<std::mutex> hold(lock);
    return threads.count(thread) > 0;
  }

 private:
  static DWORD WINAPI Observed(DWORD count, const HANDLE* handles, BOOL all, DWORD ms, DWORD mask) {
    {
      std::lock_guard<std::mutex> hold(lock);
      threads.insert(GetCurrentThreadId());
    }
    return real(count, handles, all, ms, mask);
  }

  static inline decltype(&MsgWaitForMultipleObjects) real = nullptr;
  static inline std::mutex lock;
  static inline std::set<DWORD> threads;
};

}  // namespace kvttest
