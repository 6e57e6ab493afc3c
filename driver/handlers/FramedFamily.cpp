/*
 * Receive and read helpers of the framed families. A datagram's payload is cut at the Mode's stop
 * character and stored in the serving queue's ring. A read copies from that ring into its output
 * memory and leaves completion and release to the caller.
 */
#include "FramedFamily.h"

#include <algorithm>

#include "Diagnostics.h"
#include "DriverState.h"
#include "Framing.h"
#include "LogFormat.h"
#include "SerialDefs.h"
#include "SerialQueue.h"

using namespace serial;

bool StoreFramedDatagram(const ReceiveParams& p, const char* name)
{
    // A datagram needs the Kind byte and at least one data byte.
    if (p.received < 2 || p.buffer == nullptr) {
        DebugPrintf("%s: Skipped %ld bytes", name, static_cast<long>(p.received));
        return false;
    }
    // The receive thread hands the queue it serves (the port's last built queue) as serialQueue.
    SerialQueue* queue = p.serialQueue;
    const uint8_t stop = framing::StopCharacter(queue->Mode());
    const size_t end = framing::FindStopCharacter(p.buffer, p.received, stop);
    // An end of 0 means no stop character was found.
    if (end == 0) {
        DebugPrintf("%s: Could not find Stop-Character %02X", name, stop);
        DebugPrintf("%s: Skipped %ld bytes", name, static_cast<long>(p.received));
        return false;
    }
    // The data after the Kind byte up to and including the stop character; the rest is dropped.
    if (queue->StoreReceived(p.buffer + 1, end) != HR_OK) {
        DebugPrintf("%s: RINGBUFFER Write Failed", name);
        {
            CriticalSectionGuard guard(WaitMaskLock());
            if (p.pendingWaitSlot != nullptr)
                CompletePendingSlot(p.pendingWaitSlot, HR_ABORTED);
        }
        LogEventf(EVENT_TYPE_ERROR, "%s: RINGBUFFER Write Failed", name);
        return false;
    }
    completeWaitOnMask(queue, p.pendingWaitSlot, 0);
    return false;
}

bool TakeFromRing(const IoRequestParams& p, RingTake* take)
{
    take->memory = GetOutputMemory(p.request);
    if (take->memory == nullptr)
        return false;
    SIZE_T size = 0;
    take->data = static_cast<uint8_t*>(take->memory->GetDataBuffer(&size));
    // The status is kept for the caller to check; the memory stays referenced until the caller
    // releases it.
    take->status = p.serialQueue->ring.Read(take->data, std::min<uint64_t>(p.length, size), &take->taken);
    return true;
}
