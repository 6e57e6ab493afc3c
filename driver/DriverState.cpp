#include "DriverState.h"

std::atomic<SerialQueue*> lastSerialQueue{nullptr};

namespace {

BOOL CALLBACK InitializeSection(PINIT_ONCE, PVOID section, PVOID*)
{
    InitializeCriticalSectionEx(static_cast<CRITICAL_SECTION*>(section), 0x400, 0);
    return TRUE;
}

// The system's one-time initialisation: the runtime's call_once would take a TLS index that an
// unload of the library never gives back.
CRITICAL_SECTION& MakeOnce(INIT_ONCE& once, CRITICAL_SECTION& section)
{
    InitOnceExecuteOnce(&once, InitializeSection, &section, nullptr);
    return section;
}

}  // namespace

CRITICAL_SECTION& WaitMaskLock()
{
    static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
    static CRITICAL_SECTION section;
    return MakeOnce(once, section);
}

CRITICAL_SECTION& SettingsLock()
{
    static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
    static CRITICAL_SECTION section;
    return MakeOnce(once, section);
}
