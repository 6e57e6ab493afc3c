// The driver object: the framework calls it once when the driver starts, once for every device
// that arrives, and once before the driver is unloaded.
#pragma once

#include "RefCountedObject.h"
#include "WudfDriver.h"

class SerialDriver final : public RefCountedObject, public IDriverEntry {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefBase(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseBase(); }

    HRESULT STDMETHODCALLTYPE OnInitialize(IWDFDriver* driver) override;
    HRESULT STDMETHODCALLTYPE OnDeviceAdd(IWDFDriver* driver, IWDFDeviceInitialize* init) override;
    void STDMETHODCALLTYPE OnDeinitialize(IWDFDriver* driver) override;

protected:
    IUnknown* UnknownPart() override { return static_cast<IDriverEntry*>(this); }
};
