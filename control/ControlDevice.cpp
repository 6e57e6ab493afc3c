/*
 * Walks the present HID device interfaces, opening each one and keeping the first whose vendor and
 * product ids match the control device. OpenInterface sizes and fetches an interface's detail
 * record to get its path and opens it, and IsControlDevice checks the opened handle's attributes.
 * FindControlDevice owns the interface list and closes every handle it does not keep. All system
 * calls go through Os(), so a test's table sees each one.
 */
#include "ControlDevice.h"

#include "ControlCodes.h"
#include "ControlPlatform.h"

#include <algorithm>

namespace {

// Opens the device behind one interface of the list. Result CTRL_OK with *device set, or
// INVALID_HANDLE_VALUE when that device cannot be opened (the search goes on); another code ends
// the search.
int OpenInterface(HDEVINFO list, SP_DEVICE_INTERFACE_DATA* interfaceData, HANDLE* device)
{
    const ControlPlatform& os = Os();
    *device = INVALID_HANDLE_VALUE;
    DWORD required = 0;
    // With no buffer, this first call only reports the needed size and is expected to fail with
    // ERROR_INSUFFICIENT_BUFFER; any other failure ends the whole search.
    if (!os.SetupDiGetDeviceInterfaceDetailW(list, interfaceData, nullptr, 0, &required, nullptr)
        && GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return CTRL_ERR_DETAIL_SIZE;
    // Never smaller than the record whose size field is written below.
    const DWORD size = std::max<DWORD>(required, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W));
    auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(os.malloc(size));
    if (!detail)
        return CTRL_ERR_DETAIL_MEMORY;
    // cbSize takes the fixed record size, not the allocated size, as the detail call checks it
    // against the structure it knows.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!os.SetupDiGetDeviceInterfaceDetailW(list, interfaceData, detail, size, nullptr, nullptr)) {
        os.free(detail);
        return CTRL_ERR_DETAIL;
    }
    *device = os.CreateFileW(detail->DevicePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    // A failed open still returns CTRL_OK, with *device left INVALID_HANDLE_VALUE, so the caller
    // skips this interface and tries the next.
    os.free(detail);
    return CTRL_OK;
}

bool IsControlDevice(HANDLE device)
{
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    return Os().HidD_GetAttributes(device, &attributes) && attributes.VendorID == CTRL_DEVICE_VENDOR_ID
           && attributes.ProductID == CTRL_DEVICE_PRODUCT_ID;
}

}  // namespace

int FindControlDevice(bool probe, HANDLE* device)
{
    const ControlPlatform& os = Os();
    *device = INVALID_HANDLE_VALUE;
    GUID hidGuid;
    os.HidD_GetHidGuid(&hidGuid);
    HDEVINFO list = os.SetupDiGetClassDevsW(&hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (list == INVALID_HANDLE_VALUE)
        return CTRL_ERR_DEVICE_LIST;

    int code = CTRL_ERR_NO_DEVICE;
    SP_DEVICE_INTERFACE_DATA interfaceData{};
    interfaceData.cbSize = sizeof interfaceData;
    // The loop stops when enumeration fails past the last index; if no interface matches, code
    // stays CTRL_ERR_NO_DEVICE.
    for (DWORD index = 0; os.SetupDiEnumDeviceInterfaces(list, nullptr, &hidGuid, index, &interfaceData); ++index) {
        HANDLE candidate;
        const int opened = OpenInterface(list, &interfaceData, &candidate);
        if (opened != CTRL_OK) {
            code = opened;
            break;
        }
        if (candidate == INVALID_HANDLE_VALUE)
            continue;
        if (IsControlDevice(candidate)) {
            *device = candidate;
            code = CTRL_OK;
            break;
        }
        // A device that is not ours is closed here, so at most the kept handle stays open.
        os.CloseHandle(candidate);
    }
    // The list is destroyed on every path once it was created, whether the search found, failed or
    // ran out.
    os.SetupDiDestroyDeviceInfoList(list);

    // A probe only learns whether the device is there: code stays CTRL_OK while the handle is
    // closed.
    if (probe && *device != INVALID_HANDLE_VALUE) {
        os.CloseHandle(*device);
        *device = INVALID_HANDLE_VALUE;
    }
    return code;
}
