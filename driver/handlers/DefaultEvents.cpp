// Serial events: the DEFAULT wait-mask handlers and the completion of a pending wait.
#include "Diagnostics.h"
#include "Dispatch.h"
#include "DriverState.h"
#include "FamilyIo.h"
#include "LogFormat.h"
#include "SerialDefs.h"
#include "SerialQueue.h"

using namespace serial;

// Parks a wait-on-mask in the queue's single pending slot. Both wait-on-mask paths complete any
// earlier wait first and call this under WaitMaskLock, so the slot holds at most one request.
void KeepWaitPending(SerialQueue* queue, IWDFIoRequest* request)
{
    queue->pendingWaitRequest = request;
    // A request cancelled already gets OnCancel at once, which empties the slot again.
    request->MarkCancelable(queue);
}

// Completes the request in *slot with the events as its output and empties the slot. It returns
// false when there was nothing to complete, true when an uncancelable request was left to
// OnCancel, and otherwise whether the queue's own pending slot is empty afterwards.
bool completeWaitOnMask(SerialQueue* queue, IWDFIoRequest** slot, uint32_t events)
{
    DebugWaitMask("completeWaitOnMask", events);
    // A null slot or an empty one completes nothing and returns false, so callers may call this
    // without checking first.
    if (slot == nullptr) {
        DebugPrintf("-> pWaitOnMaskRequestParam == 0");
        return false;
    }
    // The slot is read and emptied under WaitMaskLock, the lock each wait path here holds while it
    // changes a pending slot.
    CriticalSectionGuard guard(WaitMaskLock());
    IWDFIoRequest* request = *slot;
    if (request == nullptr) {
        DebugPrintf("-> *pWaitOnMaskRequestParam == 0");
        return false;
    }
    SerialQueue* last = lastSerialQueue.load();
    // RXCHAR is judged by the last queue's mask copy but by this queue's ring. With RXCHAR in the
    // mask and 5 bytes in the ring, events 0 become SERIAL_EV_RXCHAR, and SERIAL_EV_RXFLAG becomes
    // RXFLAG plus RXCHAR.
    if (last != nullptr && (last->waitMaskCopy.load() & SERIAL_EV_RXCHAR) != 0) {
        if (queue->ring.DataCount() != 0) {
            events |= SERIAL_EV_RXCHAR;
            DebugPrintf("completeWaitOnMask: mask |= SERIAL_EV_RXCHAR");
        } else {
            DebugPrintf("completeWaitOnMask: No ringbuffer data");
        }
    }

    // A request taken from the queue's own pending slot was marked cancelable when it was parked,
    // so it is unmarked before it is completed.
    const bool pending = request == queue->pendingWaitRequest;
    if (pending) {
        queue->pendingWaitRequest = nullptr;
        // Never complete a request that is still cancelable; once its cancel has begun, OnCancel
        // completes it.
        if (FAILED(request->UnmarkCancelable()))
            return true;
    }
    // Any other slot, such as a receive path's or a caller's local copy, is emptied here; the
    // queue's own slot was already emptied above.
    if (slot != &queue->pendingWaitRequest)
        *slot = nullptr;

    IWDFMemory* memory = nullptr;
    request->GetOutputMemory(&memory);
    // A missing output buffer or a failed copy still completes the wait, with HR_INVALID_DATA, so
    // it is never left hanging.
    if (memory == nullptr) {
        LogEvent(L"completeWaitOnMask: Failed getting output memory!", EVENT_TYPE_ERROR);
        request->Complete(HR_INVALID_DATA);
    } else {
        const HRESULT copied = memory->CopyFromBuffer(0, &events, sizeof events);
        memory->Release();
        if (FAILED(copied)) {
            LogEvent(L"completeWaitOnMask: Failed copying to output memory!", EVENT_TYPE_ERROR);
            request->Complete(HR_INVALID_DATA);
        } else {
            request->CompleteWithInformation(HR_OK, sizeof events);
            DebugPrintf("completeWaitOnMask: SUCCESS: %x", events);
        }
    }
    // A request completed from another slot leaves the queue's own parked wait in place, and then
    // this is false.
    return queue->pendingWaitRequest == nullptr;
}

void default_set_wait_mask(const IoctlParams& p)
{
    IWDFMemory* memory = GetInputMemory(p);
    if (memory == nullptr)
        return;
    uint32_t mask = 0;
    const bool read = ReadInput(p, memory, &mask, sizeof mask);
    memory->Release();
    if (!read)
        return;   // an unreadable mask changes nothing, the pending wait included
    DebugWaitMask("DEFAULT set_wait_mask: ", mask);
    // Stores the mask for the device and as the last queue's copy, notes the ring's count, and
    // answers the replaced wait.
    ChangeInOpen(p, "DEFAULT set_wait_mask", sizeof mask, [&] {
        SerialQueue* queue = p.serialQueue;
        queue->device->serial.waitMask = mask;
        if (SerialQueue* last = lastSerialQueue.load())
            last->waitMaskCopy = mask;
        // Baseline for RXCHAR: a later wait completes at once only if the ring then holds more
        // than this. For example, 3 bytes here and 5 at the wait.
        queue->CurrentInQueueSize = queue->ring.DataCount();
        // The replaced wait is answered with no event of its own, though completeWaitOnMask may
        // still add RXCHAR.
        CriticalSectionGuard guard(WaitMaskLock());
        if (queue->pendingWaitRequest != nullptr) {
            DebugPrintf("-> previous WaitOnMask Complete");
            completeWaitOnMask(queue, &queue->pendingWaitRequest, 0);
        }
    });
}

// Returns the device's stored mask without the open check that the setter goes through.
void default_get_wait_mask(const IoctlParams& p)
{
    IWDFMemory* memory = GetOutputMemory(p);
    if (memory == nullptr)
        return;
    const uint32_t mask = p.serialQueue->device->serial.waitMask;
    BufToMem(p, memory, &mask, sizeof mask);
    DebugWaitMask("DEFAULT get_wait_mask: ", mask);
    memory->Release();
}

namespace {

// Runs inside the open's gate and holds WaitMaskLock throughout, so a receive's completion, which
// takes the same lock, cannot slip in between its steps.
void WaitOnMaskInOpen(const IoctlParams& p)
{
    SerialQueue* queue = p.serialQueue;
    CriticalSectionGuard guard(WaitMaskLock());
    if (queue->pendingWaitRequest != nullptr) {
        DebugPrintf("DEFAULT wait_on_mask: Complete previous WaitOnMask");
        completeWaitOnMask(queue, &queue->pendingWaitRequest, 0);
    }
    const uint32_t mask = queue->device->serial.waitMask;
    DebugWaitMask("DEFAULT wait_on_mask: ", mask);
    // With an empty mask no event could ever answer the wait, so it succeeds at once with no
    // output bytes.
    if (mask == 0) {
        p.request->Complete(HR_OK);
        return;
    }
    if ((mask & SERIAL_EV_RXCHAR) != 0) {
        const uint64_t available = queue->ring.DataCount();
        DebugPrintf("-> Available data = %ld", static_cast<long>(available));
        const uint64_t noted = queue->CurrentInQueueSize.load();
        bool completed = false;
        // Only data beyond the noted count answers the wait at once. With 3 bytes noted, 5
        // available completes now, while 3 available parks the wait.
        if (available > noted) {
            DebugPrintf("-> Available data (%ld) > CurrentInQueueSize (%ld)! COMPLETE DIRECTLY!!!",
                        static_cast<long>(available), static_cast<long>(noted));
            IWDFIoRequest* answer = p.request;
            SerialQueue* last = lastSerialQueue.load();
            // Passing a local slot makes completeWaitOnMask empty that copy and not the queue's
            // pending slot. This request was never marked cancelable.
            completeWaitOnMask(last != nullptr ? last : queue, &answer, 0);
            completed = true;
        }
        // Set whether or not the wait was answered, and on the last queue, which need not be this
        // one.
        if (SerialQueue* last = lastSerialQueue.load())
            last->rxStarted = true;
        if (completed)
            return;
    }
    // Also a mask without RXCHAR: the write and receive paths complete it with TXEMPTY or RXFLAG.
    KeepWaitPending(queue, p.request);
    DebugPrintf("-> WaitOnMask Pending!!");
}

}  // namespace

void default_wait_on_mask(const IoctlParams& p)
{
    // The wait it answers or replaces and the one it keeps are its own open's.
    ActInOpen(p.serialQueue, p.open, p.request, "DEFAULT wait_on_mask", [&] { WaitOnMaskInOpen(p); });
}
