// A framework driver host for tests and tools: it takes a driver through its DllGetClassObject
// (from a loaded library or linked in), starts it, adds one device whose hardware key holds the
// "PortName" the test chooses, and plays a serial program's requests on the device's queues
// through the request host (UmdfHost.h). The device's legacy map entries go to the real registry
// (HKLM\HARDWARE\DEVICEMAP\<map>); the hardware key lives in memory.
//
// Contract checks, recorded as breaches like the request host's:
//   - a property store asked for with a root of the wrong size, or a store the driver still
//     references after the device's clean-up;
//   - a device reference the driver still holds after the device's clean-up;
//   - a device created twice, or a setting made on the device-initialisation object after it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "UmdfHost.h"
#include "WudfDriver.h"

namespace umdfhost {

// The framework operations a test can make fail.
enum class HostOp {
    CreateDevice,
    CreateDeviceInterface,
    QueryPropertyStoreFactory,
    RetrieveHardwareStore,
    GetNamedValue,
    CreateSymbolicLink,
    RetrieveDeviceInstanceId,
    RetrieveLegacyStore,
    SetNamedValue,
    CreateDefaultQueue,
    CreateManualQueue,
};

// How the device's hardware key holds "PortName".
enum class PortNameForm { String, Missing, NullString, Number };

struct DeviceSetup {
    std::wstring portName = L"COM5";
    PortNameForm portNameForm = PortNameForm::String;
    std::wstring instanceId = L"ROOT\\PORTS\\0000";
};

// One property store the driver asked for.
struct StoreRequest {
    ULONG lengthCB;
    WDF_PROPERTY_STORE_ROOT_CLASS rootClass;
    std::wstring qualifier;
    WDF_PROPERTY_STORE_RETRIEVE_FLAGS flags;
    REGSAM access;
    bool subkeyGiven;
};

class HostDevice;
class HostDriverObject;
class HostDeviceInit;

class DriverHost {
public:
    using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID classId, REFIID iid, void** object);

    DriverHost();
    ~DriverHost();
    DriverHost(const DriverHost&) = delete;
    DriverHost& operator=(const DriverHost&) = delete;

    // Loads the library, reads its framework version export and starts the driver of the class.
    HRESULT Load(const std::wstring& path, REFCLSID classId);
    // Starts a driver linked into the calling program: class factory, driver-entry interface,
    // OnInitialize.
    HRESULT Start(GetClassObjectFn getClassObject, REFCLSID classId);
    // OnDeviceAdd's status.
    HRESULT AddDevice(const DeviceSetup& setup);
    // The serial program closes its handle: file clean-up (with the request host's checks), then
    // file close.
    void CloseFile();
    // The device goes away: the callback object's OnCleanup, then the framework drops its
    // references on the device's and the queues' callback objects.
    void RemoveDevice();
    // OnDeinitialize, the driver object is released, the library (if loaded) is freed.
    void Stop();

    void FailAt(HostOp op, HRESULT status);

    Host& Requests() { return requests; }
    // The framework device once created, else null.
    IWDFDevice2* Device();
    // The callback object the driver gave for the device (no reference for the caller).
    IUnknown* DeviceCallbacks() const { return deviceCallbacks; }
    const WDF_UMDF_VERSION* Version() const { return version; }

    // What the driver made of the device.
    int PowerPolicyOwnership() const;   // -1 when never set
    std::vector<std::pair<GUID, std::wstring>> DeviceInterfaces();   // reference string "" for none
    bool DeviceInterfaceWithoutReference();
    std::vector<std::wstring> SymbolicLinks();
    std::vector<StoreRequest> StoreRequests();
    int LiveStores();

    std::vector<std::string> Breaches();

    // For the host's own objects.
    HRESULT Injected(HostOp op);
    void Breach(const std::string& text);
    HRESULT CreateDevice(HostDeviceInit* init, IUnknown* callbacks, IWDFDevice2** device);
    HRESULT RetrieveStore(const WDF_PROPERTY_STORE_ROOT* root, WDF_PROPERTY_STORE_RETRIEVE_FLAGS flags,
                          REGSAM access, PCWSTR subkey, IWDFNamedPropertyStore** store);
    HRESULT CreateIoQueue(IUnknown* callbacks, BOOL defaultQueue, WDF_IO_QUEUE_DISPATCH_TYPE type,
                          BOOL powerManaged, BOOL allowZeroLength, IWDFIoQueue** queue);
    void RecordInterface(const GUID& interfaceClass, PCWSTR reference);
    void RecordLink(PCWSTR name);
    const DeviceSetup& Setup() const { return setup; }
    void StoreCreated();
    void StoreDestroyed();

private:
    Host requests;
    std::mutex lock;
    HMODULE library = nullptr;
    const WDF_UMDF_VERSION* version = nullptr;
    IDriverEntry* driver = nullptr;
    std::unique_ptr<HostDriverObject> driverObject;
    std::unique_ptr<HostDeviceInit> deviceInit;
    HostDevice* device = nullptr;
    DeviceSetup setup;
    IUnknown* deviceCallbacks = nullptr;             // reference held while the device exists
    IObjectCleanup* objectCleanup = nullptr;         // each a reference, as the framework keeps them
    IFileCallbackCleanup* fileCleanup = nullptr;
    IFileCallbackClose* fileClose = nullptr;
    std::vector<IUnknown*> queueCallbacks;           // a reference on each queue's callback object
    std::map<HostOp, HRESULT> failures;
    std::vector<std::pair<GUID, std::wstring>> interfaces;
    bool interfaceWithoutReference = false;
    std::vector<std::wstring> links;
    std::vector<StoreRequest> storeRequests;
    int liveStores = 0;
    std::vector<std::string> breaches;
};

}  // namespace umdfhost
