// What the driver keeps once per host process (it serves one port per process): the queue built
// last, and the two process-wide locks. The locks are made once and never deleted, so no port
// object can outlive them.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>

class SerialQueue;

// The most recently built queue; its destructor clears it. Every user checks it for null.
extern std::atomic<SerialQueue*> lastSerialQueue;

// Guards the pending wait request and every completion of a wait; re-entrant; taken before a
// ring's lock where both are held.
CRITICAL_SECTION& WaitMaskLock();
// Serialises the settings exchanges of the process.
CRITICAL_SECTION& SettingsLock();

class CriticalSectionGuard {
public:
    explicit CriticalSectionGuard(CRITICAL_SECTION& section) : section(section) { EnterCriticalSection(&section); }
    ~CriticalSectionGuard() { LeaveCriticalSection(&section); }
    CriticalSectionGuard(const CriticalSectionGuard&) = delete;
    CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

private:
    CRITICAL_SECTION& section;
};
