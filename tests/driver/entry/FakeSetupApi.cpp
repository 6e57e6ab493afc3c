// A stand-in for SetupAPI's device-information calls that knows a physical-device-object name for
// every device, which Wine's does not. Loaded only into the test that hosts the shipped driver.
#include <winsock2.h>
#include <windows.h>
// Our definitions, not imports.
#define _SETUPAPI_
#include <setupapi.h>

#include <cstring>

namespace {
const HDEVINFO LIST = reinterpret_cast<HDEVINFO>(0xFA6E);
constexpr wchar_t PDO_NAME[] = L"\\Device\\KvtHostedPort0";
}

extern "C" {

HDEVINFO WINAPI SetupDiCreateDeviceInfoList(const GUID*, HWND)
{
    return LIST;
}

BOOL WINAPI SetupDiOpenDeviceInfoW(HDEVINFO list, PCWSTR id, HWND, DWORD, PSP_DEVINFO_DATA data)
{
    if (list != LIST || id == nullptr || data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO, PSP_DEVINFO_DATA, DWORD property, PDWORD type,
                                              PBYTE buffer, DWORD size, PDWORD required)
{
    if (property != SPDRP_PHYSICAL_DEVICE_OBJECT_NAME) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    if (required != nullptr)
        *required = sizeof(PDO_NAME);
    if (type != nullptr)
        *type = REG_SZ;
    if (buffer == nullptr || size < sizeof(PDO_NAME)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, PDO_NAME, sizeof(PDO_NAME));
    return TRUE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO list)
{
    return list == LIST;
}

}
