// The stand-in's driver and device side: the driver-entry callbacks the framework calls on a
// driver, the driver object that creates devices, the device-initialisation object, the device's
// presence in the system (device interface, symbolic link, instance id, property stores) and the
// device's clean-up callbacks. Interface ids that the driver answers or asks for by id are the
// framework's; the others are our own.
#pragma once

#include "Wudf.h"

#include <propidl.h>

struct IWDFObject : IUnknown {};

enum WDF_CALLBACK_CONSTRAINT {
    WdfLockingConstraintNone = 0,
    WdfDeviceLevel = 1,
};

// Collects a device's set-up before the framework creates it.
struct IWDFDeviceInitialize : IUnknown {
    virtual void STDMETHODCALLTYPE SetLockingConstraint(WDF_CALLBACK_CONSTRAINT constraint) = 0;
    // TRUE: the driver owns the device's power policy.
    virtual void STDMETHODCALLTYPE SetPowerPolicyOwnership(BOOL owner) = 0;
};

// The framework device with its presence in the system. Queue creation is inherited.
struct IWDFDevice2 : IWDFDevice {
    // Without a buffer, *length gets the id's length in characters with its terminator; with
    // one, the id is copied (HRESULT of ERROR_INSUFFICIENT_BUFFER when *length is too small).
    virtual HRESULT STDMETHODCALLTYPE RetrieveDeviceInstanceId(PWSTR buffer, DWORD* length) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateDeviceInterface(const GUID* interfaceClass, PCWSTR referenceString) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateSymbolicLink(PCWSTR name) = 0;
};

struct IWDFDriver : IUnknown {
    // callbacks: the device's callback object; the framework keeps a reference on it for the
    // device's life. On success *device holds one reference for the caller.
    virtual HRESULT STDMETHODCALLTYPE CreateDevice(IWDFDeviceInitialize* init, IUnknown* callbacks,
                                                   IWDFDevice2** device) = 0;
};

// ---- property stores ----

enum WDF_PROPERTY_STORE_ROOT_CLASS {
    WdfPropertyStoreRootClassHardwareKey = 0,
    WdfPropertyStoreRootClassSoftwareKey = 1,
    WdfPropertyStoreRootClassDeviceInterfaceKey = 2,
    WdfPropertyStoreRootClassLegacyHardwareKey = 3,
};

enum WDF_PROPERTY_STORE_RETRIEVE_FLAGS {
    WdfPropertyStoreNormal = 0,
    WdfPropertyStoreCreateIfMissing = 1,
    WdfPropertyStoreCreateVolatile = 2,
};

enum WDF_PROPERTY_STORE_DISPOSITION {
    CreatedNewStore = 0,
    OpenedExistingStore = 1,
};

struct WDF_PROPERTY_STORE_ROOT {
    ULONG LengthCB;   // sizeof(WDF_PROPERTY_STORE_ROOT)
    WDF_PROPERTY_STORE_ROOT_CLASS RootClass;
    union {
        struct {
            PCWSTR ServiceName;   // "\" names the key itself
        } HardwareKey;
        struct {
            PCWSTR ServiceName;
        } SoftwareKey;
        struct {
            const GUID* InterfaceGUID;
            PCWSTR ReferenceString;
        } DeviceInterfaceKey;
        struct {
            PCWSTR LegacyMapName;
        } LegacyHardwareKey;
    } Qualifier;
};

struct IWDFNamedPropertyStore : IUnknown {
    // The value is the caller's to clear (PropVariantClear).
    virtual HRESULT STDMETHODCALLTYPE GetNamedValue(PCWSTR name, PROPVARIANT* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetNamedValue(PCWSTR name, const PROPVARIANT* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteNamedValue(PCWSTR name) = 0;
};

struct IWDFPropertyStoreFactory : IUnknown {
    // On success *store holds one reference for the caller.
    virtual HRESULT STDMETHODCALLTYPE RetrieveDevicePropertyStore(const WDF_PROPERTY_STORE_ROOT* root,
                                                                  WDF_PROPERTY_STORE_RETRIEVE_FLAGS flags,
                                                                  REGSAM desiredAccess, PCWSTR subkeyPath,
                                                                  IWDFNamedPropertyStore** store,
                                                                  WDF_PROPERTY_STORE_DISPOSITION* disposition) = 0;
};

// ---- callbacks the driver implements ----

struct IDriverEntry : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE OnInitialize(IWDFDriver* driver) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnDeviceAdd(IWDFDriver* driver, IWDFDeviceInitialize* init) = 0;
    virtual void STDMETHODCALLTYPE OnDeinitialize(IWDFDriver* driver) = 0;
};

struct IObjectCleanup : IUnknown {
    virtual void STDMETHODCALLTYPE OnCleanup(IWDFObject* object) = 0;
};

struct IFileCallbackCleanup : IUnknown {
    virtual void STDMETHODCALLTYPE OnCleanupFile(IWDFFile* file) = 0;
};

struct IFileCallbackClose : IUnknown {
    virtual void STDMETHODCALLTYPE OnCloseFile(IWDFFile* file) = 0;
};

// Interface ids: the framework's.
constexpr IID IID_IDriverEntry = {0x1BEC7499, 0x8881, 0x4F2B, {0xB0, 0x1C, 0xA1, 0xA9, 0x07, 0x30, 0x4A, 0xFC}};
constexpr IID IID_IObjectCleanup = {0x244ABE3A, 0xABBC, 0x43B1, {0xA8, 0x77, 0xF0, 0x00, 0x77, 0x55, 0x0E, 0x6A}};
constexpr IID IID_IFileCallbackCleanup = {0x35C5F79C, 0x6D81, 0x4819, {0xAA, 0x64, 0xD6, 0xA8, 0x93, 0x9D, 0x94, 0xD6}};
constexpr IID IID_IFileCallbackClose = {0xC28FD731, 0xF3F1, 0x4573, {0x97, 0xDC, 0x62, 0x0F, 0x72, 0xD0, 0x13, 0xA6}};
constexpr IID IID_IWDFPropertyStoreFactory = {0x45BE7E06, 0x9B65, 0x434D, {0xA7, 0xD6, 0x95, 0x72, 0xD7, 0xF7, 0x3D, 0x53}};
// Our own.
constexpr IID IID_IWDFDriver = {0x3AD7A685, 0xD61C, 0x4593, {0x93, 0xDC, 0xD1, 0xD8, 0x8C, 0x6C, 0x5C, 0xE4}};
constexpr IID IID_IWDFDeviceInitialize = {0xA2CCB68F, 0xF5B3, 0x42FF, {0x8C, 0xB8, 0x4C, 0x20, 0x6B, 0xC8, 0x44, 0x33}};
constexpr IID IID_IWDFDevice2 = {0x3722B2B3, 0x8F04, 0x427D, {0x9B, 0x89, 0xAE, 0x60, 0xC0, 0x88, 0x9B, 0x7B}};
constexpr IID IID_IWDFObject = {0x33FCDF4F, 0xC212, 0x4964, {0x9C, 0x35, 0x1C, 0x39, 0xA2, 0xB0, 0x81, 0x8A}};
constexpr IID IID_IWDFNamedPropertyStore = {0x896D7764, 0xE3F2, 0x4D51, {0xAD, 0x5D, 0x61, 0xB0, 0x82, 0x3F, 0x02, 0x0E}};

// What a driver library exports as Microsoft_WDF_UMDF_Version: the framework version it is built for.
struct WDF_UMDF_VERSION {
    ULONG Major;
    ULONG Minor;
};
