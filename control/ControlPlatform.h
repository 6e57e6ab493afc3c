// The operating-system functions through which the library finds, opens and reads the control
// device, and those with which its threads meet. The shipped library always uses the real ones; no
// HID device with our ids can be made on a test machine, so tests put a fake device behind the
// same table, and see through it the moment a thread waits, takes the start lock, handles the
// messages sent to it or asks who it is.
#pragma once

#include <windows.h>
#include <setupapi.h>
// The toolchain's HID header declares its functions without C linkage.
extern "C" {
#include <hidsdi.h>
}

#include <cstdlib>

struct ControlPlatform {
    decltype(&::HidD_GetHidGuid) HidD_GetHidGuid;
    decltype(&::SetupDiGetClassDevsW) SetupDiGetClassDevsW;
    decltype(&::SetupDiEnumDeviceInterfaces) SetupDiEnumDeviceInterfaces;
    decltype(&::SetupDiGetDeviceInterfaceDetailW) SetupDiGetDeviceInterfaceDetailW;
    decltype(&::SetupDiDestroyDeviceInfoList) SetupDiDestroyDeviceInfoList;
    decltype(&::CreateFileW) CreateFileW;
    decltype(&::HidD_GetAttributes) HidD_GetAttributes;
    decltype(&::HidD_GetPreparsedData) HidD_GetPreparsedData;
    decltype(&::HidD_FreePreparsedData) HidD_FreePreparsedData;
    decltype(&::HidP_GetCaps) HidP_GetCaps;
    decltype(&::ReadFile) ReadFile;
    decltype(&::GetOverlappedResult) GetOverlappedResult;
    decltype(&::CancelIo) CancelIo;
    decltype(&::CloseHandle) CloseHandle;
    decltype(&::CreateEventW) CreateEventW;
    decltype(&::WaitForMultipleObjects) WaitForMultipleObjects;
    decltype(&::WaitForSingleObject) WaitForSingleObject;
    decltype(&::MsgWaitForMultipleObjects) MsgWaitForMultipleObjects;
    decltype(&::PeekMessageW) PeekMessageW;
    decltype(&::CreateMutexW) CreateMutexW;
    decltype(&::ReleaseMutex) ReleaseMutex;
    decltype(&::CreateThread) CreateThread;
    decltype(&::GetCurrentThreadId) GetCurrentThreadId;
    decltype(&::HeapAlloc) HeapAlloc;
    decltype(&::HeapFree) HeapFree;
    decltype(&::malloc) malloc;
    decltype(&::free) free;
};

extern const ControlPlatform realControlPlatform;

// The table in use; the real one unless a test installed another before init3916DLL.
const ControlPlatform& Os();
void SetControlPlatform(const ControlPlatform* table);
