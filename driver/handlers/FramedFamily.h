// What the icom_rs_ba1 and PCC families share: they store received data as the DEFAULT family
// frames it, but report no serial event of their own; and icom_rs_ba1's ring read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Dispatch.h"

// Stores the datagram's data up to and including the Mode's stop character in the ring and
// completes the pending wait (RXCHAR is added where the wait mask asks for it). `name` begins the
// family's debug lines and event text. Never completes a read: always false.
bool StoreFramedDatagram(const ReceiveParams& p, const char* name);

// What a read took from the port's ring into the request's output buffer.
struct RingTake {
    IWDFMemory* memory = nullptr;   // released by the caller once the request is completed
    uint8_t* data = nullptr;
    uint64_t taken = 0;
    int32_t status = 0;             // the ring's read status
};

// Up to the read's length of the port's ring into the request's output buffer. False when the
// request has no output memory: GetOutputMemory has completed it.
bool TakeFromRing(const IoRequestParams& p, RingTake* take);
