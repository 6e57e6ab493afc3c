// The search for the control device among the present HID device interfaces.
#pragma once

#include <windows.h>

// Opens the first present HID device with the control device's vendor and product id and puts its
// handle (opened for overlapped reads) in *device; INVALID_HANDLE_VALUE when none. With probe set,
// the device is closed again and no handle is put. Result: CTRL_OK, CTRL_ERR_NO_DEVICE, or
// CTRL_ERR_DEVICE_LIST, CTRL_ERR_DETAIL_SIZE, CTRL_ERR_DETAIL, CTRL_ERR_DETAIL_MEMORY when the
// interfaces cannot be listed or described.
int FindControlDevice(bool probe, HANDLE* device);
