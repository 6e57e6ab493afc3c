// What the handler families' read and write handlers share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Dispatch.h"
#include "RingBuffer.h"

// The queue built last (the port's own, one port per host process), or the fallback.
SerialQueue* LastQueueOr(SerialQueue* fallback);

// Takes up to length bytes from the ring into the start of the memory (no more than it holds);
// the ring's status, the bytes and their count in *data and *taken.
int32_t RingToMemory(RingBuffer& ring, IWDFMemory* memory, uint64_t length, const uint8_t** data, uint64_t* taken);

// The end of every write of length bytes, of which went were sent: completed with the full
// length the application gave when all went, with went when only the first frames went (a debug
// line says so), then a pending wait completed with TXEMPTY when the wait mask asks for it. A
// write of which nothing was sent fails with 0x800703E3 and no bytes written, and no event.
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
