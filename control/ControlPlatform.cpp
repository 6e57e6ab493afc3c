#include "ControlPlatform.h"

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
    .CreateThread = ::CreateThread,
    .GetCurrentThreadId = ::GetCurrentThreadId,
    .AcquireSRWLockExclusive = ::AcquireSRWLockExclusive,
    .ReleaseSRWLockExclusive = ::ReleaseSRWLockExclusive,
    .HeapAlloc = ::HeapAlloc,
    .HeapFree = ::HeapFree,
    .malloc = ::malloc,
    .free = ::free,
};

namespace {
const ControlPlatform* platform = &realControlPlatform;
}

const ControlPlatform& Os()
{
    return *platform;
}

void SetControlPlatform(const ControlPlatform* table)
{
    platform = table ? table : &realControlPlatform;
}
