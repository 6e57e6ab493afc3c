// The SetupAPI calls by which the device finds its physical-device-object name, behind a seam:
// Wine does not know that property, so tests point setupApi at their own table to reach the
// success path. The shipped code never changes setupApi.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <setupapi.h>

struct SetupApiCalls {
    HDEVINFO (WINAPI* CreateDeviceInfoList)(const GUID* classGuid, HWND parent);
    BOOL (WINAPI* OpenDeviceInfoW)(HDEVINFO list, PCWSTR instanceId, HWND parent, DWORD flags,
                                   SP_DEVINFO_DATA* data);
    BOOL (WINAPI* GetDeviceRegistryPropertyW)(HDEVINFO list, SP_DEVINFO_DATA* data, DWORD property,
                                              DWORD* type, BYTE* buffer, DWORD size, DWORD* required);
    BOOL (WINAPI* DestroyDeviceInfoList)(HDEVINFO list);
};

extern const SetupApiCalls realSetupApi;
extern const SetupApiCalls* setupApi;
