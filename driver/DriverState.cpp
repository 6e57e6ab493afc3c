#include "DriverState.h"

#include <mutex>

std::atomic<SerialQueue*> lastSerialQueue{nullptr};

namespace {

CRITICAL_SECTION& MakeOnce(std::once_flag& once, CRITICAL_SECTION& section)
{
    std::call_once(once, [&section] { InitializeCriticalSectionEx(&section, 0x400, 0); });
    return section;
}

}  // namespace

CRITICAL_SECTION& WaitMaskLock()
{
    static std::once_flag once;
    static CRITICAL_SECTION section;
    return MakeOnce(once, section);
}

CRITICAL_SECTION& SettingsLock()
{
    static std::once_flag once;
    static CRITICAL_SECTION section;
    return MakeOnce(once, section);
}
