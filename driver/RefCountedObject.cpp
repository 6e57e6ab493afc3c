/*
 * Counts references with interlocked operations and deletes the object when the count reaches
 * zero; QueryInterface answers IUnknown alone.
 */
#include "RefCountedObject.h"

HRESULT RefCountedObject::QueryInterfaceBase(REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    if (iid == IID_IUnknown) {
        AddRefBase();
        *object = UnknownPart();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG RefCountedObject::AddRefBase()
{
    return static_cast<ULONG>(InterlockedIncrement(&referenceCount));
}

ULONG RefCountedObject::ReleaseBase()
{
    const LONG count = InterlockedDecrement(&referenceCount);
    // After the delete only the local copy of the count is used.
    if (count == 0)
        delete this;
    return static_cast<ULONG>(count);
}
