/*
 * Builds the driver's COM class factory: QueryInterface answers IClassFactory itself and passes
 * other interfaces to the shared base, CreateInstance hands creation to CreateAndQuery, and
 * LockServer moves a counter.
 */
#include "ClassFactory.h"

#include <new>

#include "SerialDriver.h"

std::atomic<LONG> serverLockCount{0};

HRESULT STDMETHODCALLTYPE ClassFactory::QueryInterface(REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    if (iid != IID_IClassFactory)
        return QueryInterfaceBase(iid, object);
    // The caller owns this reference and releases it through the returned pointer.
    AddRefBase();
    *object = static_cast<IClassFactory*>(this);
    return S_OK;
}

// The outer object is not looked at: the driver object is never aggregated.
HRESULT STDMETHODCALLTYPE ClassFactory::CreateInstance(IUnknown*, REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    return CreateAndQuery<SerialDriver>(iid, object);
}

HRESULT STDMETHODCALLTYPE ClassFactory::LockServer(BOOL lock)
{
    if (lock)
        ++serverLockCount;
    else
        --serverLockCount;
    return S_OK;
}
