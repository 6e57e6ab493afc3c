/*
 * Holds the table of real system functions and the pointer Os() reads. SetControlPlatform swaps in
 * another table, and passing null restores the real one.
 */
#include "ControlPlatform.h"

// Each designated field takes the system function of the same name, so the real table matches the
// declared types one by one.
const ControlPlatform realControlPlatform = {
    .HidD_GetHidGuid = ::HidD_GetHidGuid,
    .SetupDiGetClassDevsW = ::SetupDiGetClassDevsW,
    .SetupDiEnumDeviceInterfaces = ::SetupDiEnumDeviceInterfaces,
    .SetupDiGetDeviceInterfaceDetailW = ::SetupDiGetDeviceInterfaceDetailW,
    .SetupDiDestroyDeviceInfoList = ::SetupDiDestroyDeviceInfoList,
    .CreateFileW = ::CreateFileW,
    .HidD_GetAttributes = ::HidD_GetAttributes,
    .HidD_GetPreparsedData = ::HidD_GetPreparsedData,
    .HidD_FreePreparsedData = ::HidD_FreePreparsedData,
    .HidP_GetCaps = ::HidP_GetCaps,
    .ReadFile = ::ReadFile,
    .GetOverlappedResult = ::GetOverlappedResult,
    .CancelIo = ::CancelIo,
    .CloseHandle = ::CloseHandle,
    .CreateEventW = ::CreateEventW,
    .WaitForMultipleObjects = ::WaitForMultipleObjects,
    .WaitForSingleObject = ::WaitForSingleObject,
    .MsgWaitForMultipleObjects = ::MsgWaitForMultipleObjects,
    .PeekMessageW = ::PeekMessageW,
    .CreateMutexW = ::CreateMutexW,
    .ReleaseMutex = ::ReleaseMutex,
    .CreateThread = ::CreateThread,
    .GetCurrentThreadId = ::GetCurrentThreadId,
    .HeapAlloc = ::HeapAlloc,
    .HeapFree = ::HeapFree,
    .malloc = ::malloc,
    .free = ::free,
};

namespace {
// A plain pointer with no lock, so Os() returns whichever table was stored last.
const ControlPlatform* platform = &realControlPlatform;
}

const ControlPlatform& Os()
{
    return *platform;
}

void SetControlPlatform(const ControlPlatform* table)
{
    // Null falls back to the real table, so a test undoes its fake by passing nullptr.
    platform = table ? table : &realControlPlatform;
}
