/*
 * Hosts a framework driver for tests: it loads or links the driver, starts it through its class
 * factory and driver-entry interface, adds one device, and hands the driver framework objects that
 * record what it does. HostDriverObject, HostDeviceInit and HostDevice forward the driver's calls
 * to DriverHost, which holds the shared state under one mutex: injected failures, recorded
 * interfaces, links and store requests, live store count and breaches. The expected call order is
 * Load or Start, then AddDevice, then the request traffic through Requests(), then CloseFile,
 * RemoveDevice and Stop. The destructor runs the last two itself, and each returns early when
 * there is nothing to undo.
 */
#include "DriverHost.h"

#include <cwchar>

#include "HostUnknown.h"

namespace umdfhost {

namespace {

constexpr const wchar_t* LEGACY_MAP_ROOT = L"HARDWARE\\DEVICEMAP\\";

// Returns a task-memory copy of the text including its terminator, so a PROPVARIANT of type
// VT_LPWSTR can own it and PropVariantClear can free it. Returns null when the allocation fails.
wchar_t* CopyToTaskMemory(const std::wstring& text)
{
    // The size counts the terminator: "COM5" needs 5 wide characters, which is 10 bytes.
    auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (copy != nullptr)
        std::wmemcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// A property store object counted by its host; destroyed on its last release.
class HostStore : public SelfReleasing<IWDFNamedPropertyStore> {
public:
    explicit HostStore(DriverHost& host) : host(host) { host.StoreCreated(); }
    ~HostStore() override { host.StoreDestroyed(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override
    {
        return AnswerQuery<IWDFNamedPropertyStore>(this, IID_IWDFNamedPropertyStore, iid, object);
    }

protected:
    DriverHost& host;
};

// The device's hardware key: only "PortName", in the form the test chose; read-only.
class HardwareStore final : public HostStore {
public:
    HardwareStore(DriverHost& host, REGSAM access) : HostStore(host), access(access) {}

    HRESULT STDMETHODCALLTYPE GetNamedValue(PCWSTR name, PROPVARIANT* value) override
    {
        PropVariantInit(value);
        // The access check comes before any injected failure. A store opened without
        // KEY_QUERY_VALUE therefore always answers E_ACCESSDENIED.
        if ((access & KEY_QUERY_VALUE) == 0)
            return E_ACCESSDENIED;
        if (HRESULT status = host.Injected(HostOp::GetNamedValue); FAILED(status))
            return status;
        const DeviceSetup& setup = host.Setup();
        // Any other name, a null name or the Missing form gives file-not-found. The switch below
        // only sees the String, NullString and Number forms.
        if (name == nullptr || std::wcscmp(name, L"PortName") != 0 || setup.portNameForm == PortNameForm::Missing)
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        switch (setup.portNameForm) {
        // A string-typed value with no string, so the driver can be tested on a PortName that is
        // present but empty of data.
        case PortNameForm::NullString:
            value->vt = VT_LPWSTR;
            value->pwszVal = nullptr;
            return S_OK;
        case PortNameForm::Number:
            // A value of the wrong type (a number) in place of the string.
            value->vt = VT_UI4;
            value->ulVal = 7;
            return S_OK;
        default:
            value->vt = VT_LPWSTR;
            // Reaching here means the String form: the chosen port name is copied into task
            // memory.
            value->pwszVal = CopyToTaskMemory(setup.portName);
            return value->pwszVal != nullptr ? S_OK : E_OUTOFMEMORY;
        }
    }
    // The hardware key is read-only whatever access was asked for.
    HRESULT STDMETHODCALLTYPE SetNamedValue(PCWSTR, const PROPVARIANT*) override { return E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE DeleteNamedValue(PCWSTR) override { return E_ACCESSDENIED; }

private:
    // The access mask the driver asked for when it retrieved the store. Only its KEY_QUERY_VALUE
    // bit is tested.
    const REGSAM access;
};

// A legacy device map: a real registry key; string values only.
class RegistryStore final : public HostStore {
public:
    RegistryStore(DriverHost& host, HKEY key) : HostStore(host), key(key) {}
    // The store owns the key handle it was given and closes it when the last reference goes.
    ~RegistryStore() override { RegCloseKey(key); }

    HRESULT STDMETHODCALLTYPE GetNamedValue(PCWSTR name, PROPVARIANT* value) override
    {
        PropVariantInit(value);
        // The buffer is zeroed, and one wide character is kept back from the size given to the
        // registry. This means a REG_SZ stored without a terminator still ends in a null. Data
        // longer than 1022 bytes makes the query fail with ERROR_MORE_DATA, which is passed on as
        // an HRESULT.
        wchar_t text[512] = {};
        DWORD size = sizeof(text) - sizeof(wchar_t);
        DWORD type = 0;
        const LONG result = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
        if (result != ERROR_SUCCESS)
            return HRESULT_FROM_WIN32(result);
        // Only REG_SZ is accepted. REG_EXPAND_SZ, REG_DWORD and every other type give
        // ERROR_INVALID_DATA.
        if (type != REG_SZ)
            return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
        value->vt = VT_LPWSTR;
        value->pwszVal = CopyToTaskMemory(text);
        return value->pwszVal != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE SetNamedValue(PCWSTR name, const PROPVARIANT* value) override
    {
        // Of this store's operations, only SetNamedValue consults the injected failures.
        if (HRESULT status = host.Injected(HostOp::SetNamedValue); FAILED(status))
            return status;
        if (name == nullptr || value == nullptr || value->vt != VT_LPWSTR || value->pwszVal == nullptr)
            return E_INVALIDARG;
        // The byte count includes the terminator: "COM5" is stored as 10 bytes.
        const DWORD size = static_cast<DWORD>((std::wcslen(value->pwszVal) + 1) * sizeof(wchar_t));
        return HRESULT_FROM_WIN32(
            RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value->pwszVal), size));
    }
    HRESULT STDMETHODCALLTYPE DeleteNamedValue(PCWSTR name) override
    {
        if (name == nullptr)
            return E_INVALIDARG;
        return HRESULT_FROM_WIN32(RegDeleteValueW(key, name));
    }

private:
    HKEY key;
};

}  // namespace

// ---- the framework objects the driver sees ----

// Owned by the host for the device's set-up.
class HostDeviceInit final : public HostOwned<IWDFDeviceInitialize> {
public:
    explicit HostDeviceInit(DriverHost& host) : host(host) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override
    {
        return AnswerQuery<IWDFDeviceInitialize>(this, IID_IWDFDeviceInitialize, iid, object);
    }

    // The locking constraint is not recorded. The call is only checked for coming after
    // CreateDevice.
    void STDMETHODCALLTYPE SetLockingConstraint(WDF_CALLBACK_CONSTRAINT) override { CheckOpen("locking constraint"); }
    void STDMETHODCALLTYPE SetPowerPolicyOwnership(BOOL owner) override
    {
        CheckOpen("power policy ownership");
        // This is stored as 1 or 0, so any nonzero BOOL counts as ownership. The value stays -1
        // until the driver calls this.
        powerPolicyOwnership = owner ? 1 : 0;
    }

    // Called by DriverHost::CreateDevice. From then on, every setter records a breach but still
    // takes effect.
    void Close() { closed = true; }
    int powerPolicyOwnership = -1;

private:
    void CheckOpen(const char* what)
    {
        if (closed)
            host.Breach(std::string(what) + " set after the device was created");
    }

    DriverHost& host;
    bool closed = false;
};

class HostDriverObject final : public HostOwned<IWDFDriver> {
public:
    explicit HostDriverObject(DriverHost& host) : host(host) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override
    {
        return AnswerQuery<IWDFDriver>(this, IID_IWDFDriver, iid, object);
    }

    HRESULT STDMETHODCALLTYPE CreateDevice(IWDFDeviceInitialize* init, IUnknown* callbacks,
                                           IWDFDevice2** device) override
    {
        // The cast assumes the driver passes back the init object it got in OnDeviceAdd.
        // DriverHost::CreateDevice compares the pointer with its own before using it.
        return host.CreateDevice(static_cast<HostDeviceInit*>(init), callbacks, device);
    }

private:
    DriverHost& host;
};

class HostDevice final : public IWDFDevice2, public IWDFObject, public IWDFPropertyStoreFactory {
public:
    explicit HostDevice(DriverHost& host) : host(host) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override
    {
        // Only the property-store factory query can be made to fail, so a test can check how the
        // driver copes when the factory is not available.
        if (iid == IID_IWDFPropertyStoreFactory) {
            if (HRESULT status = host.Injected(HostOp::QueryPropertyStoreFactory); FAILED(status)) {
                *object = nullptr;
                return status;
            }
            *object = static_cast<IWDFPropertyStoreFactory*>(this);
        } else if (iid == IID_IUnknown || iid == IID_IWDFDevice || iid == IID_IWDFDevice2) {
            *object = static_cast<IWDFDevice2*>(this);
        } else if (iid == IID_IWDFObject) {
            *object = static_cast<IWDFObject*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    // The host owns the device; the count shows what the driver still holds.
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&references); }
    // Release never deletes the object. DriverHost::RemoveDevice deletes it, after checking that
    // the count is back to the framework's own reference.
    ULONG STDMETHODCALLTYPE Release() override { return InterlockedDecrement(&references); }
    LONG References() const { return references; }

    HRESULT STDMETHODCALLTYPE CreateIoQueue(IUnknown* callbacks, BOOL defaultQueue,
                                            WDF_IO_QUEUE_DISPATCH_TYPE dispatchType, BOOL powerManaged,
                                            BOOL allowZeroLength, IWDFIoQueue** queue) override
    {
        return host.CreateIoQueue(callbacks, defaultQueue, dispatchType, powerManaged, allowZeroLength, queue);
    }

    HRESULT STDMETHODCALLTYPE RetrieveDeviceInstanceId(PWSTR buffer, DWORD* length) override
    {
        if (length == nullptr)
            return E_POINTER;
        if (HRESULT status = host.Injected(HostOp::RetrieveDeviceInstanceId); FAILED(status))
            return status;
        const std::wstring& id = host.Setup().instanceId;
        const DWORD needed = static_cast<DWORD>(id.size() + 1);
        // This follows the two-call pattern. With a null buffer, the required length in characters
        // (terminator included) comes back with S_OK. With a buffer that is too short, the same
        // length comes back with ERROR_INSUFFICIENT_BUFFER. For the default id ROOT\PORTS\0000,
        // needed is 16.
        if (buffer == nullptr || *length < needed) {
            *length = needed;
            return buffer == nullptr ? S_OK : HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        }
        std::wmemcpy(buffer, id.c_str(), needed);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE CreateDeviceInterface(const GUID* interfaceClass, PCWSTR reference) override
    {
        if (interfaceClass == nullptr)
            return E_INVALIDARG;
        if (HRESULT status = host.Injected(HostOp::CreateDeviceInterface); FAILED(status))
            return status;
        // A null reference string is allowed and is recorded as an empty string.
        host.RecordInterface(*interfaceClass, reference);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE CreateSymbolicLink(PCWSTR name) override
    {
        if (name == nullptr)
            return E_INVALIDARG;
        if (HRESULT status = host.Injected(HostOp::CreateSymbolicLink); FAILED(status))
            return status;
        host.RecordLink(name);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE RetrieveDevicePropertyStore(const WDF_PROPERTY_STORE_ROOT* root,
                                                          WDF_PROPERTY_STORE_RETRIEVE_FLAGS flags,
                                                          REGSAM access, PCWSTR subkey,
                                                          IWDFNamedPropertyStore** store,
                                                          WDF_PROPERTY_STORE_DISPOSITION* disposition) override
    {
        // Every retrieval reports OpenedExistingStore, even when RetrieveStore creates a registry
        // key or fails.
        if (disposition != nullptr)
            *disposition = OpenedExistingStore;
        return host.RetrieveStore(root, flags, access, subkey, store);
    }

private:
    DriverHost& host;
    LONG references = 1;   // the framework's own
};

// ---- DriverHost ----

DriverHost::DriverHost() : driverObject(new HostDriverObject(*this)) {}

DriverHost::~DriverHost()
{
    // Removal comes before Stop, so the driver sees its device clean-up before OnDeinitialize.
    RemoveDevice();
    Stop();
}

HRESULT DriverHost::Load(const std::wstring& path, REFCLSID classId)
{
    library = LoadLibraryW(path.c_str());
    if (library == nullptr)
        return HRESULT_FROM_WIN32(GetLastError());
    // The version pointer points into the loaded library. Stop clears it when the library is
    // freed.
    version = reinterpret_cast<const WDF_UMDF_VERSION*>(GetProcAddress(library, "Microsoft_WDF_UMDF_Version"));
    auto entry = reinterpret_cast<GetClassObjectFn>(
        reinterpret_cast<void*>(GetProcAddress(library, "DllGetClassObject")));
    if (version == nullptr || entry == nullptr)
        return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    // Only framework major version 1 is accepted. Any other value fails before any driver code
    // runs.
    if (version->Major != 1)
        return HRESULT_FROM_WIN32(ERROR_REVISION_MISMATCH);
    return Start(entry, classId);
}

HRESULT DriverHost::Start(GetClassObjectFn getClassObject, REFCLSID classId)
{
    IClassFactory* factory = nullptr;
    HRESULT status = getClassObject(classId, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(status))
        return status;
    status = factory->CreateInstance(nullptr, IID_IDriverEntry, reinterpret_cast<void**>(&driver));
    // The factory is needed only for this one instance, so it is released whatever CreateInstance
    // returned. The driver-entry reference is kept until Stop.
    factory->Release();
    if (FAILED(status))
        return status;
    return driver->OnInitialize(driverObject.get());
}

HRESULT DriverHost::AddDevice(const DeviceSetup& deviceSetup)
{
    // Start must have succeeded first.
    if (driver == nullptr)
        return E_UNEXPECTED;
    // The setup is copied before OnDeviceAdd because the driver reads it back, through the
    // hardware store and the instance id, while it adds the device.
    setup = deviceSetup;
    // Each call replaces the init object, so a later CreateDevice only accepts the newest one.
    deviceInit.reset(new HostDeviceInit(*this));
    return driver->OnDeviceAdd(driverObject.get(), deviceInit.get());
}

HRESULT DriverHost::CreateDevice(HostDeviceInit* init, IUnknown* callbacks, IWDFDevice2** created)
{
    *created = nullptr;
    if (HRESULT status = Injected(HostOp::CreateDevice); FAILED(status))
        return status;
    // The device-init object must be the one handed to the driver in OnDeviceAdd, and a callback
    // object is required.
    if (init != deviceInit.get() || callbacks == nullptr)
        return E_INVALIDARG;
    if (device != nullptr) {
        Breach("device created twice");
        return E_INVALIDARG;
    }
    // Closing the init object here makes any later setting on it count as a breach.
    init->Close();
    callbacks->AddRef();
    deviceCallbacks = callbacks;
    // These three interfaces are optional. A refused query leaves the member null, and CloseFile
    // and RemoveDevice skip it. Each one granted is a reference that RemoveDevice releases.
    callbacks->QueryInterface(IID_IObjectCleanup, reinterpret_cast<void**>(&objectCleanup));
    callbacks->QueryInterface(IID_IFileCallbackCleanup, reinterpret_cast<void**>(&fileCleanup));
    callbacks->QueryInterface(IID_IFileCallbackClose, reinterpret_cast<void**>(&fileClose));
    device = new HostDevice(*this);
    // The device's count goes from the framework's 1 to 2. The extra reference belongs to the
    // driver, which must release it by the end of RemoveDevice.
    device->AddRef();
    *created = device;
    return S_OK;
}

HRESULT DriverHost::CreateIoQueue(IUnknown* callbacks, BOOL defaultQueue, WDF_IO_QUEUE_DISPATCH_TYPE type,
                                  BOOL powerManaged, BOOL allowZeroLength, IWDFIoQueue** queue)
{
    *queue = nullptr;
    // Every non-manual dispatch type uses the CreateDefaultQueue failure point, whether or not the
    // queue is the default one.
    const HostOp op = type == WdfIoQueueDispatchManual ? HostOp::CreateManualQueue : HostOp::CreateDefaultQueue;
    if (HRESULT status = Injected(op); FAILED(status))
        return status;
    const HRESULT status =
        requests.CreateIoQueue(callbacks, defaultQueue, type, powerManaged, allowZeroLength, queue);
    if (SUCCEEDED(status) && callbacks != nullptr) {
        // The framework keeps the queue's callback object alive for the device's life.
        callbacks->AddRef();
        std::lock_guard<std::mutex> guard(lock);
        queueCallbacks.push_back(callbacks);
    }
    return status;
}

HRESULT DriverHost::RetrieveStore(const WDF_PROPERTY_STORE_ROOT* root, WDF_PROPERTY_STORE_RETRIEVE_FLAGS flags,
                                  REGSAM access, PCWSTR subkey, IWDFNamedPropertyStore** store)
{
    *store = nullptr;
    if (root == nullptr)
        return E_INVALIDARG;
    const bool legacy = root->RootClass == WdfPropertyStoreRootClassLegacyHardwareKey;
    const PCWSTR qualifier = legacy ? root->Qualifier.LegacyHardwareKey.LegacyMapName
                                    : root->Qualifier.HardwareKey.ServiceName;
    {
        std::lock_guard<std::mutex> guard(lock);
        // The request is recorded before any check, so a test can also see requests that are
        // rejected below.
        storeRequests.push_back({root->LengthCB, root->RootClass, qualifier != nullptr ? qualifier : L"", flags,
                                 access, subkey != nullptr});
    }
    // A root whose size differs from the structure's counts as a breach and as an invalid
    // argument.
    if (root->LengthCB != sizeof(WDF_PROPERTY_STORE_ROOT)) {
        Breach("property store root of size " + std::to_string(root->LengthCB));
        return E_INVALIDARG;
    }
    // Subkeys are not supported, and every root needs a qualifier.
    if (qualifier == nullptr || subkey != nullptr)
        return E_INVALIDARG;
    if (root->RootClass == WdfPropertyStoreRootClassHardwareKey) {
        if (HRESULT status = Injected(HostOp::RetrieveHardwareStore); FAILED(status))
            return status;
        // The hardware key is only opened with the qualifier "\", a single backslash. Any other
        // service name gives file-not-found.
        if (std::wcscmp(qualifier, L"\\") != 0)
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        *store = new HardwareStore(*this, access);
        return S_OK;
    }
    // Root classes other than the hardware key and the legacy hardware key are not supported.
    if (!legacy)
        return E_NOTIMPL;
    if (HRESULT status = Injected(HostOp::RetrieveLegacyStore); FAILED(status))
        return status;
    // For example, a map name of SERIALCOMM opens HKLM\HARDWARE\DEVICEMAP\SERIALCOMM.
    const std::wstring path = std::wstring(LEGACY_MAP_ROOT) + qualifier;
    HKEY key = nullptr;
    LONG result;
    // Either creation flag creates the key if it is missing, and the volatile flag also makes it
    // volatile. Without either flag the key must already exist, or the registry's error comes
    // back.
    if ((flags & (WdfPropertyStoreCreateIfMissing | WdfPropertyStoreCreateVolatile)) != 0) {
        const DWORD options = (flags & WdfPropertyStoreCreateVolatile) != 0 ? REG_OPTION_VOLATILE : 0;
        result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, options, access, nullptr, &key,
                                 nullptr);
    } else {
        result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &key);
    }
    if (result != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(result);
    *store = new RegistryStore(*this, key);
    return S_OK;
}

void DriverHost::CloseFile()
{
    // The driver's file clean-up runs inside the request host's FileCleanup. That lets the request
    // host wait for callbacks and then report every request still open after the clean-up.
    requests.FileCleanup([this] {
        if (fileCleanup != nullptr)
            fileCleanup->OnCleanupFile(nullptr);
    });
    // Close follows clean-up, and both pass a null file object.
    if (fileClose != nullptr)
        fileClose->OnCloseFile(nullptr);
}

void DriverHost::RemoveDevice()
{
    // There is nothing to remove before CreateDevice has succeeded. Repeated calls are harmless,
    // since the device is cleared at the end.
    if (device == nullptr)
        return;
    // Callbacks still running get up to 30 seconds to return before OnCleanup. If they are still
    // running after that, it is recorded as a breach and removal goes on.
    if (!requests.WaitCallbacksReturned(30000))
        Breach("callbacks still running at device removal");
    if (objectCleanup != nullptr)
        objectCleanup->OnCleanup(static_cast<IWDFObject*>(device));
    // The references taken in CreateDevice are given back in one loop, and each member is cleared
    // whether or not it was set.
    for (IUnknown** held : {reinterpret_cast<IUnknown**>(&objectCleanup), reinterpret_cast<IUnknown**>(&fileCleanup),
                            reinterpret_cast<IUnknown**>(&fileClose)}) {
        if (*held != nullptr)
            (*held)->Release();
        *held = nullptr;
    }
    std::vector<IUnknown*> queues;
    {
        std::lock_guard<std::mutex> guard(lock);
        // The list is swapped out under the lock, and the callback objects are released after it
        // is dropped. Any driver code a release runs therefore does not run while the host mutex
        // is held.
        queues.swap(queueCallbacks);
    }
    for (IUnknown* callbacks : queues)
        callbacks->Release();
    // deviceCallbacks is always set when device is, since CreateDevice assigns both.
    deviceCallbacks->Release();
    deviceCallbacks = nullptr;
    // Only the framework's own reference may remain. For example, if the driver never released the
    // device pointer from CreateDevice, the count is 2 and the breach reports 1 reference.
    if (device->References() != 1)
        Breach("the driver still holds " + std::to_string(device->References() - 1) +
               " device reference(s) after the device's clean-up");
    if (LiveStores() != 0)
        Breach(std::to_string(LiveStores()) + " property store(s) still referenced after the device's clean-up");
    delete device;
    device = nullptr;
}

void DriverHost::Stop()
{
    if (driver != nullptr) {
        // OnDeinitialize and the final Release run while the library is still mapped, because both
        // execute the driver's code.
        driver->OnDeinitialize(driverObject.get());
        driver->Release();
        driver = nullptr;
    }
    if (library != nullptr) {
        FreeLibrary(library);
        library = nullptr;
        version = nullptr;
    }
}

void DriverHost::FailAt(HostOp op, HRESULT status)
{
    std::lock_guard<std::mutex> guard(lock);
    // A later call replaces an earlier status for the same operation. There is no way to clear an
    // entry, so the failure applies to every later call of that operation.
    failures[op] = status;
}

HRESULT DriverHost::Injected(HostOp op)
{
    std::lock_guard<std::mutex> guard(lock);
    auto found = failures.find(op);
    // Returns S_OK for operations with no injected failure.
    return found == failures.end() ? S_OK : found->second;
}

IWDFDevice2* DriverHost::Device()
{
    return device;
}

int DriverHost::PowerPolicyOwnership() const
{
    // -1 when no device has been added, or when the driver never set the ownership.
    return deviceInit ? deviceInit->powerPolicyOwnership : -1;
}

void DriverHost::RecordInterface(const GUID& interfaceClass, PCWSTR reference)
{
    std::lock_guard<std::mutex> guard(lock);
    interfaces.emplace_back(interfaceClass, reference != nullptr ? reference : L"");
    // Only the most recent interface decides this flag. An earlier call without a reference is
    // forgotten when a later call has one.
    interfaceWithoutReference = reference == nullptr;
}

void DriverHost::RecordLink(PCWSTR name)
{
    std::lock_guard<std::mutex> guard(lock);
    links.emplace_back(name);
}

std::vector<std::pair<GUID, std::wstring>> DriverHost::DeviceInterfaces()
{
    std::lock_guard<std::mutex> guard(lock);
    return interfaces;
}

bool DriverHost::DeviceInterfaceWithoutReference()
{
    std::lock_guard<std::mutex> guard(lock);
    return interfaceWithoutReference;
}

std::vector<std::wstring> DriverHost::SymbolicLinks()
{
    std::lock_guard<std::mutex> guard(lock);
    return links;
}

std::vector<StoreRequest> DriverHost::StoreRequests()
{
    std::lock_guard<std::mutex> guard(lock);
    return storeRequests;
}

void DriverHost::StoreCreated()
{
    std::lock_guard<std::mutex> guard(lock);
    ++liveStores;
}

void DriverHost::StoreDestroyed()
{
    std::lock_guard<std::mutex> guard(lock);
    --liveStores;
}

int DriverHost::LiveStores()
{
    std::lock_guard<std::mutex> guard(lock);
    return liveStores;
}

void DriverHost::Breach(const std::string& text)
{
    std::lock_guard<std::mutex> guard(lock);
    breaches.push_back(text);
}

std::vector<std::string> DriverHost::Breaches()
{
    std::vector<std::string> all;
    {
        std::lock_guard<std::mutex> guard(lock);
        all = breaches;
    }
    // The request host's breaches come after the driver host's own, and each list keeps its own
    // order.
    for (const std::string& breach : requests.Breaches())
        all.push_back(breach);
    return all;
}

}  // namespace umdfhost
