// The IUnknown part that the host's framework objects share: the answer to QueryInterface for an
// object of one interface, and the two ways such an object lives: with the host, uncounted, or
// until its last reference goes.
#pragma once

#include <type_traits>

#include "Wudf.h"

namespace umdfhost {

// Gives the object for IUnknown and for its own interface, with a reference taken as COM asks;
// every other interface is refused. The interface is named at the call, so the pointer handed out
// is the interface's own.
template <typename Interface>
HRESULT AnswerQuery(std::type_identity_t<Interface>* self, REFIID own, REFIID iid, void** object)
{
    if (iid == IID_IUnknown || iid == own) {
        self->AddRef();
        *object = self;
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

// An object of the interface that the host owns for as long as the driver may use it: references
// are not counted.
template <typename Interface>
class HostOwned : public Interface {
public:
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

// An object of the interface that its creator holds the first reference on and that is destroyed
// on its last release.
template <typename Interface>
class SelfReleasing : public Interface {
public:
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&references); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const LONG count = InterlockedDecrement(&references);
        if (count == 0)
            delete this;
        return count;
    }

protected:
    virtual ~SelfReleasing() = default;

private:
    LONG references = 1;
};

}  // namespace umdfhost
