// Base of the driver's framework callback objects: an atomic reference count that starts at 1 (the
// creator's reference), QueryInterface for IUnknown alone, and destruction on the last Release.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <unknwn.h>

class RefCountedObject {
public:
    RefCountedObject() = default;
    virtual ~RefCountedObject() = default;
    RefCountedObject(const RefCountedObject&) = delete;
    RefCountedObject& operator=(const RefCountedObject&) = delete;

    // Answers IUnknown only; derived objects test their own interface ids first.
    virtual HRESULT QueryInterfaceBase(REFIID iid, void** object);
    ULONG AddRefBase();
    ULONG ReleaseBase();

protected:
    // The IUnknown part handed out by QueryInterfaceBase.
    virtual IUnknown* UnknownPart() = 0;

private:
    volatile LONG referenceCount = 1;
};

// The three base operations of every callback interface of a derived class lead here.
#define KVT_REFCOUNTED_IUNKNOWN                                                                       \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override                     \
    {                                                                                                 \
        return QueryInterfaceBase(iid, object);                                                      \
    }                                                                                                 \
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefBase(); }                               \
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseBase(); }
