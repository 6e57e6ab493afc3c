// The driver's object for one framework device, and so for one virtual COM port: it creates the
// framework device, makes the port visible to serial programs (COM-port device interface, the
// "\DosDevices\Global\" link, the SERIALCOMM entry), builds the port's queue, keeps the port's
// serial state, and answers the device's clean-up callbacks.
#pragma once

#include <cstdint>

#include "PortDevice.h"
#include "WudfDriver.h"

class SerialDevice final : public PortDevice,
                           public IObjectCleanup,
                           public IFileCallbackCleanup,
                           public IFileCallbackClose {
public:
    SerialDevice() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefBase(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseBase(); }

    void STDMETHODCALLTYPE OnCleanup(IWDFObject* object) override;
    void STDMETHODCALLTYPE OnCleanupFile(IWDFFile* file) override;
    void STDMETHODCALLTYPE OnCloseFile(IWDFFile* file) override;

    HRESULT Initialize(IWDFDriver* driver, IWDFDeviceInitialize* init);
    HRESULT Configure();
    // On success *name is the caller's (delete[]).
    HRESULT GetPdoName(wchar_t** name);

    IWDFDevice2* FrameworkDevice() const { return frameworkDevice; }
    bool SerialCommCreated() const { return serialCommCreated != 0; }

private:
    // What Configure opens and allocates on its way; released at its end.
    struct ConfigureTemps;
    HRESULT ConfigureSteps(ConfigureTemps& temps);

    IWDFDevice2* frameworkDevice = nullptr;         // no reference held: the framework keeps it
    uint32_t serialCommCreated = 0;
    IWDFNamedPropertyStore* legacyStore = nullptr;  // reference held until OnCleanup
    wchar_t* pdoName = nullptr;                     // the SERIALCOMM value's name; owned
};

// The COM number a port name carries from its fourth character on ("COM7" gives 7): a decimal
// number after optional blanks and a sign; 0 when no digit comes first or the name is shorter.
int32_t PortNumberFromName(const wchar_t* portName);

// The HRESULT of a failed Windows call's last error. A call that failed without leaving an error
// code gives E_FAIL, so its failure is never taken for success.
HRESULT HResultOfFailedCall(DWORD error);
