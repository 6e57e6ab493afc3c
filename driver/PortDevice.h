// What the port's queue and handlers need of the port's device: the serial state a serial program
// sets and reads, the COM number, and the queue built on the device. The framework device object
// that presents the port derives from it.
#pragma once

#include <cstdint>

#include "RefCountedObject.h"
#include "SerialDefs.h"

class SerialQueue;

class PortDevice : public RefCountedObject, public IUnknown {
public:
    KVT_REFCOUNTED_IUNKNOWN

    serial::SerialState serial;
    int32_t portNumber = 0;            // from the port name; the queue copies it at every open
    SerialQueue* queue = nullptr;      // no reference held; set by the queue's Initialize

protected:
    IUnknown* UnknownPart() override { return static_cast<IUnknown*>(this); }
};
