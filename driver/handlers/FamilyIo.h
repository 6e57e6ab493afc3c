// What the handler families' read and write handlers share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Dispatch.h"
#include "RingBuffer.h"
#include "SerialDefs.h"
#include "SerialQueue.h"

// Runs the request's act on the port in the request's open, as one step that no close interrupts;
// a request whose open has ended is completed as one on a closed port instead, with a line
// naming it. Whether the act ran.
template <class Act>
bool ActInOpen(SerialQueue* queue, uint32_t open, IWDFIoRequest* request, const char* name, Act&& act)
{
    if (queue->WhileSessionLasts(open, act))
        return true;
    CompleteAsClosed(request, name);
    return false;
}

// A setting's change made in the request's open, then the request completed with S_OK and the
// information: a GET that follows the completion sees the change. A request whose open has ended
// changes nothing and completes as one on a closed port.
template <class Change>
void ChangeInOpen(const IoctlParams& p, const char* name, size_t information, Change&& change)
{
    if (ActInOpen(p.serialQueue, p.open, p.request, name, change))
        p.request->CompleteWithInformation(serial::HR_OK, information);
}

// The queue built last (the port's own, one port per host process), or the fallback.
SerialQueue* LastQueueOr(SerialQueue* fallback);

// Takes up to length bytes from the ring into the start of the memory (no more than it holds);
// the ring's status, the bytes and their count in *data and *taken.
int32_t RingToMemory(RingBuffer& ring, IWDFMemory* memory, uint64_t length, const uint8_t** data, uint64_t* taken);

// The end of every write of length bytes, of which went were sent: completed with the full
// length the application gave when all went, with went when only the first frames went (a debug
// line says so), then a pending wait completed with TXEMPTY when the wait mask asks for it. A
// write of which nothing was sent fails with 0x800703E3 and no bytes written, and no event. A
// write whose open has ended completes as one on a closed port (with the bytes that went in its
// open) and completes no wait of the next open.
void CompleteWrite(const IoRequestParams& p, uint64_t went, uint64_t length);

using DumpFunction = void (*)(const char* prefix, const void* data, size_t count);

// The plain write: the dump with the prefix, the frames to the gateway, then CompleteWrite. A
// request without input memory is completed by GetInputMemory.
void WriteToGateway(const IoRequestParams& p, const char* dumpPrefix, DumpFunction dump);

// The read of a ring that holds data: up to the read's length through the queue's ReadRing, then
// the dump with the prefix and the completion with the count; aborted when no byte was taken (a
// failed ring read has written its debug line). A request without output memory is completed by
// GetOutputMemory.
void ReadFromRing(const IoRequestParams& p, const char* dumpPrefix, DumpFunction dump);
