#include "SerialDriver.h"

#include <new>

#include "Diagnostics.h"
#include "SerialDevice.h"

HRESULT STDMETHODCALLTYPE SerialDriver::QueryInterface(REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    if (iid != IID_IDriverEntry)
        return QueryInterfaceBase(iid, object);
    AddRefBase();
    *object = static_cast<IDriverEntry*>(this);
    return S_OK;
}

// The framework calls the three driver callbacks one at a time, so the log lock needs no lock of
// its own.
HRESULT STDMETHODCALLTYPE SerialDriver::OnInitialize(IWDFDriver*)
{
    CreateLogLock();
    return S_OK;
}

void STDMETHODCALLTYPE SerialDriver::OnDeinitialize(IWDFDriver*)
{
    DeleteLogLock();
}

HRESULT STDMETHODCALLTYPE SerialDriver::OnDeviceAdd(IWDFDriver* driver, IWDFDeviceInitialize* init)
{
    HRESULT status = E_OUTOFMEMORY;
    if (SerialDevice* device = new (std::nothrow) SerialDevice()) {
        status = device->Initialize(driver, init);
        if (SUCCEEDED(status)) {
            LogEvent(L"SerialDriver CreateInstance OK", EVENT_TYPE_INFORMATION);
            status = device->Configure();
        }
        // From here the device lives on the framework's references (none after a failed Initialize).
        device->Release();
    }
    if (FAILED(status))
        LogEvent(L"SerialDriver CreateInstance FAILED!", EVENT_TYPE_ERROR);
    return status;
}
