// What a Wine-side test process holds now: its threads, its handles and the lowest TLS index
// still free, for tests that check that something gives back what it took.
#pragma once

#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <cstddef>
#include <set>
#include <vector>

namespace kvttest {

inline std::set<DWORD> ThreadIdsOfThisProcess() {
  std::set<DWORD> ids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ids.insert(entry.th32ThreadID);
  CloseHandle(snapshot);
  return ids;
}

inline size_t ThreadsOfThisProcess() { return ThreadIdsOfThisProcess().size(); }

// Threads running now that were not in `before`. By id, not by count: a thread that was in
// `before` may end meanwhile (one of a session just closed, say) and would hide a new one.
inline size_t ThreadsStartedSince(const std::set<DWORD>& before) {
  size_t started = 0;
  for (DWORD id : ThreadIdsOfThisProcess()) started += before.count(id) == 0 ? 1 : 0;
  return started;
}

// From the system's handle table (link ntdll): Wine's GetProcessHandleCount gives 0.
inline size_t HandlesOfThisProcess() {
  struct Entry {
    PVOID object;
    ULONG_PTR processId;
    ULONG_PTR handle;
    ULONG access;
    USHORT creatorBackTraceIndex;
    USHORT objectTypeIndex;
    ULONG attributes;
    ULONG reserved;
  };
  struct Table {
    ULONG_PTR count;
    ULONG_PTR reserved;
    Entry entries[1];
  };
  constexpr auto kExtendedHandleInformation = static_cast<SYSTEM_INFORMATION_CLASS>(64);
  std::vector<char> area(1 << 22);
  ULONG length = 0;
  if (NtQuerySystemInformation(kExtendedHandleInformation, area.data(), static_cast<ULONG>(area.size()),
                               &length) != 0)
    return 0;
  const auto* table = reinterpret_cast<const Table*>(area.data());
  size_t count = 0;
  for (ULONG_PTR i = 0; i < table->count; ++i) count += table->entries[i].processId == GetCurrentProcessId();
  return count;
}

inline DWORD LowestFreeTlsIndex() {
  const DWORD index = TlsAlloc();
  if (index != TLS_OUT_OF_INDEXES) TlsFree(index);
  return index;
}

}  // namespace kvttest
