/*
 * The port's device object. Initialize creates the framework device with this object as its
 * callback. Configure then publishes the COM port: a device interface, a symbolic link built from
 * the port name read from the hardware key, and a SERIALCOMM value under the device's physical
 * object name; after that it creates the queue. ConfigureSteps does the work on a ConfigureTemps
 * bundle, so Configure can give back whatever was not handed over, whether the steps succeeded or
 * not. OnCleanup removes the SERIALCOMM value only when Configure stored it, and OnCleanupFile
 * passes a file's cleanup to the queue.
 */
#include "SerialDevice.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <new>

#include "Diagnostics.h"
#include "DriverIds.h"
#include "SerialDefs.h"
#include "SerialQueue.h"
#include "SetupApiCalls.h"

namespace {

// A port name longer than this has no terminator where one is looked for.
constexpr size_t PORT_NAME_MAX = 0x7FFFFFFF;

// Releases a held interface and nulls the pointer, so a second call on the same pointer does
// nothing.
template <typename Interface>
void ReleaseInterface(Interface*& object)
{
    if (object != nullptr)
        object->Release();
    object = nullptr;
}

}  // namespace

// Holds everything ConfigureSteps acquires that Configure must give back; a member moved into the
// device is nulled here, so the cleanup skips it.
struct SerialDevice::ConfigureTemps {
    IWDFPropertyStoreFactory* factory = nullptr;
    IWDFNamedPropertyStore* hardwareStore = nullptr;
    IWDFNamedPropertyStore* serialCommStore = nullptr;
    PROPVARIANT portName;
    wchar_t* linkName = nullptr;
    wchar_t* name = nullptr;

    ConfigureTemps() { PropVariantInit(&portName); }
};

// Parses the number after the first three characters, after optional blanks and a sign: "COM7"
// gives 7 and "COM -12" gives -12. A name shorter than three characters, or one with no digits,
// gives 0. Digits past the range stop at INT32_MAX + 1, which ends as INT32_MAX, or as INT32_MIN
// when negative.
int32_t PortNumberFromName(const wchar_t* portName)
{
    if (portName == nullptr || wcsnlen(portName, 3) < 3)
        return 0;
    const wchar_t* c = portName + 3;
    while (*c == L' ' || *c == L'\t')
        ++c;
    bool negative = false;
    if (*c == L'+' || *c == L'-')
        negative = *c++ == L'-';
    int64_t value = 0;
    for (; *c >= L'0' && *c <= L'9'; ++c) {
        value = value * 10 + (*c - L'0');
        if (value > static_cast<int64_t>(INT32_MAX) + 1)
            value = static_cast<int64_t>(INT32_MAX) + 1;   // out of range: held at the limit
    }
    value = negative ? -value : value;
    if (value > INT32_MAX)
        value = INT32_MAX;
    return static_cast<int32_t>(value);
}

// A failed call that left the last error at ERROR_SUCCESS still maps to a failure (E_FAIL), not to
// a success code.
HRESULT HResultOfFailedCall(DWORD error)
{
    return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}

// Hands out the three callback interfaces with one added reference and leaves every other id,
// IUnknown included, to the base.
HRESULT STDMETHODCALLTYPE SerialDevice::QueryInterface(REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    if (iid == IID_IObjectCleanup)
        *object = static_cast<IObjectCleanup*>(this);
    else if (iid == IID_IFileCallbackCleanup)
        *object = static_cast<IFileCallbackCleanup*>(this);
    else if (iid == IID_IFileCallbackClose)
        *object = static_cast<IFileCallbackClose*>(this);
    else
        return QueryInterfaceBase(iid, object);
    AddRefBase();
    return S_OK;
}

HRESULT SerialDevice::Initialize(IWDFDriver* driver, IWDFDeviceInitialize* init)
{
    init->SetPowerPolicyOwnership(TRUE);

    IWDFDevice2* created = nullptr;
    AddRefBase();   // the framework may take and drop references while it builds the device
    const HRESULT status = driver->CreateDevice(init, UnknownPart(), &created);
    ReleaseBase();

    // The serial defaults and the queue pointer are reset whether or not the device was created.
    serial.ResetDefaults();
    queue = nullptr;
    if (SUCCEEDED(status)) {
        frameworkDevice = created;
        created->Release();   // the framework keeps the device alive
        LogEvent(L"SerialDevice Initialize OK", EVENT_TYPE_INFORMATION);
    } else {
        LogEvent(L"SerialDevice Initialize FAILED!", EVENT_TYPE_ERROR);
    }
    return status;
}

HRESULT SerialDevice::ConfigureSteps(ConfigureTemps& t)
{
    HRESULT status = frameworkDevice->CreateDeviceInterface(&COMPORT_INTERFACE_CLASS, nullptr);
    if (FAILED(status))
        return status;
    status = frameworkDevice->QueryInterface(IID_IWDFPropertyStoreFactory, reinterpret_cast<void**>(&t.factory));
    if (FAILED(status))
        return status;

    WDF_PROPERTY_STORE_ROOT root = {};
    root.LengthCB = sizeof(root);
    root.RootClass = WdfPropertyStoreRootClassHardwareKey;
    root.Qualifier.HardwareKey.ServiceName = HARDWARE_KEY_ITSELF;
    status = t.factory->RetrieveDevicePropertyStore(&root, WdfPropertyStoreNormal, STORE_ACCESS_QUERY, nullptr,
                                                    &t.hardwareStore, nullptr);
    if (FAILED(status))
        return status;
    status = t.hardwareStore->GetNamedValue(PORT_NAME_VALUE, &t.portName);
    if (FAILED(status))
        return status;

    // A value that is not a string carries no port name.
    const wchar_t* portName = t.portName.vt == VT_LPWSTR ? t.portName.pwszVal : nullptr;
    if (portName == nullptr)
        return serial::HR_INVALID_ARG;
    // A name with no terminator within PORT_NAME_MAX characters is refused before its length sizes
    // the link buffer.
    const size_t portNameLength = wcsnlen(portName, PORT_NAME_MAX);
    if (portNameLength == PORT_NAME_MAX)
        return serial::HR_INVALID_ARG;

    // Leaves room for the prefix, the port name and the terminator, so swprintf never truncates.
    const size_t linkLength = portNameLength + wcslen(LINK_NAME_PREFIX) + 1;
    t.linkName = new (std::nothrow) wchar_t[linkLength];
    if (t.linkName == nullptr)
        return serial::HR_OUT_OF_MEMORY;
    std::swprintf(t.linkName, linkLength, L"%ls%ls", LINK_NAME_PREFIX, portName);

    // Set before the link is made, so the number stays set even when a later step fails.
    portNumber = PortNumberFromName(portName);

    status = frameworkDevice->CreateSymbolicLink(t.linkName);
    if (FAILED(status))
        return status;
    status = GetPdoName(&t.name);
    if (FAILED(status))
        return status;

    root = {};
    root.LengthCB = sizeof(root);
    root.RootClass = WdfPropertyStoreRootClassLegacyHardwareKey;
    root.Qualifier.LegacyHardwareKey.LegacyMapName = SERIALCOMM_MAP;
    status = t.factory->RetrieveDevicePropertyStore(&root, WdfPropertyStoreCreateVolatile, STORE_ACCESS_SET,
                                                    nullptr, &t.serialCommStore, nullptr);
    if (FAILED(status))
        return status;
    status = t.serialCommStore->SetNamedValue(t.name, &t.portName);
    if (FAILED(status))
        return status;

    // Only once the SERIALCOMM value is written does the device take the store and the name,
    // nulling them in the temps so Configure does not release them; OnCleanup needs both, and
    // serialCommCreated, to remove the value.
    legacyStore = t.serialCommStore;
    t.serialCommStore = nullptr;
    pdoName = t.name;
    t.name = nullptr;
    serialCommCreated = 1;

    SerialQueue* created = nullptr;
    // A failed queue creation returns its status with the SERIALCOMM value already in place, left
    // for OnCleanup to remove.
    status = SerialQueue::CreateInstance(this, frameworkDevice, &created);
    if (SUCCEEDED(status))
        created->Release();   // the framework holds the queue from here on
    return status;
}

HRESULT SerialDevice::Configure()
{
    ConfigureTemps temps;
    const HRESULT status = ConfigureSteps(temps);

    // Whatever the SERIALCOMM entry did not take over is given back here.
    ReleaseInterface(temps.serialCommStore);
    delete[] temps.name;
    ReleaseInterface(temps.hardwareStore);
    ReleaseInterface(temps.factory);
    delete[] temps.linkName;
    PropVariantClear(&temps.portName);

    if (SUCCEEDED(status))
        LogEvent(L"SerialDevice Configure OK", EVENT_TYPE_INFORMATION);
    else
        LogEvent(L"SerialDevice Configure FAILED!", EVENT_TYPE_ERROR);
    return status;
}

// Finds the physical device object name through SetupAPI in four steps: the instance id, a
// one-device info list, the property's size, then the property itself. Each step runs only if the
// one before succeeded, and the id buffer and the list are freed on every path. On success the
// caller owns *name and frees it with delete[].
HRESULT SerialDevice::GetPdoName(wchar_t** name)
{
    *name = nullptr;
    if (frameworkDevice == nullptr)
        std::abort();   // only Configure asks, after Initialize made the device

    DWORD idLength = 0;
    // The first call only sizes the id; idLength + 1 zeroed characters keep it terminated.
    frameworkDevice->RetrieveDeviceInstanceId(nullptr, &idLength);
    wchar_t* instanceId = new (std::nothrow) wchar_t[idLength + 1]();
    if (instanceId == nullptr)
        return serial::HR_OUT_OF_MEMORY;
    HRESULT status = frameworkDevice->RetrieveDeviceInstanceId(instanceId, &idLength);

    HDEVINFO list = INVALID_HANDLE_VALUE;
    wchar_t* buffer = nullptr;
    if (SUCCEEDED(status)) {
        // The last error is cleared before each call: Wine fails some calls without setting it.
        SetLastError(ERROR_SUCCESS);
        list = setupApi->CreateDeviceInfoList(nullptr, nullptr);
        if (list == INVALID_HANDLE_VALUE)
            status = HResultOfFailedCall(GetLastError());
    }
    SP_DEVINFO_DATA data = {};
    static_assert(sizeof(data) == 32);
    data.cbSize = sizeof(data);
    if (SUCCEEDED(status)) {
        SetLastError(ERROR_SUCCESS);
        if (!setupApi->OpenDeviceInfoW(list, instanceId, nullptr, 0, &data))
            status = HResultOfFailedCall(GetLastError());
    }
    DWORD required = 0;
    if (SUCCEEDED(status)) {
        // The size query must fail for want of room; any other outcome (no such property, an
        // error of its own, even a success with no buffer) leaves no size to read the name with.
        SetLastError(ERROR_SUCCESS);
        const BOOL sized = setupApi->GetDeviceRegistryPropertyW(list, &data, SPDRP_PHYSICAL_DEVICE_OBJECT_NAME,
                                                                nullptr, nullptr, 0, &required);
        const DWORD error = GetLastError();
        if (sized || error != ERROR_INSUFFICIENT_BUFFER)
            status = HResultOfFailedCall(sized ? ERROR_SUCCESS : error);
    }
    if (SUCCEEDED(status)) {
        // One zeroed character more than asked for, so the name is always terminated.
        buffer = new (std::nothrow) wchar_t[required / sizeof(wchar_t) + 2]();
        if (buffer == nullptr) {
            status = serial::HR_OUT_OF_MEMORY;
        } else {
            SetLastError(ERROR_SUCCESS);
            if (!setupApi->GetDeviceRegistryPropertyW(list, &data, SPDRP_PHYSICAL_DEVICE_OBJECT_NAME, nullptr,
                                                      reinterpret_cast<BYTE*>(buffer), required, &required))
                status = HResultOfFailedCall(GetLastError());
        }
    }

    delete[] instanceId;
    if (list != INVALID_HANDLE_VALUE)
        setupApi->DestroyDeviceInfoList(list);
    if (SUCCEEDED(status))
        *name = buffer;
    else
        delete[] buffer;
    return status;
}

void STDMETHODCALLTYPE SerialDevice::OnCleanup(IWDFObject*)
{
    // When Configure failed before writing the SERIALCOMM value, nothing was published and nothing
    // is deleted.
    if (serialCommCreated != 1 || legacyStore == nullptr)
        return;
    legacyStore->DeleteNamedValue(pdoName);
    ReleaseInterface(legacyStore);
    delete[] pdoName;
    pdoName = nullptr;
}

void STDMETHODCALLTYPE SerialDevice::OnCleanupFile(IWDFFile*)
{
    // The queue's Initialize sets this pointer; before that, a file cleanup does nothing.
    if (queue != nullptr)
        queue->doCleanUp();
}

// Closing a file takes no action here; the file's teardown runs in OnCleanupFile.
void STDMETHODCALLTYPE SerialDevice::OnCloseFile(IWDFFile*)
{
}
