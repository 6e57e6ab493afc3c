// The class factory that the framework's driver host takes through DllGetClassObject: it builds
// the driver object.
#pragma once

#include <atomic>
#include <new>

#include "RefCountedObject.h"

class ClassFactory final : public RefCountedObject, public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefBase(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseBase(); }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

protected:
    IUnknown* UnknownPart() override { return static_cast<IClassFactory*>(this); }
};

// LockServer's count; nothing else depends on it.
extern std::atomic<LONG> serverLockCount;

// Creates an object (count 1), asks it for the interface and drops the creation reference, so an
// interface the object does not answer leaves nothing behind.
template <typename Object>
HRESULT CreateAndQuery(REFIID iid, void** object)
{
    *object = nullptr;
    Object* created = new (std::nothrow) Object();
    if (created == nullptr)
        return E_OUTOFMEMORY;
    const HRESULT status = created->QueryInterface(iid, object);
    created->Release();
    return status;
}
