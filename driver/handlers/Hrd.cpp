// The HRD family's read, write and receive handlers.
#include "HrdFamily.h"

#include <algorithm>
#include <cstring>

#include "Diagnostics.h"
#include "DriverClock.h"
#include "DriverConstants.h"
#include "DriverState.h"
#include "FamilyIo.h"
#include "Framing.h"
#include "SerialDefs.h"
#include "SerialQueue.h"

using namespace serial;

namespace {

// A polled datagram goes into a buffer as large as the receive thread's.
constexpr int POLL_BUFFER_SIZE = RX_BUFFER_SIZE;

// Bytes of the datagram that go into the ring: every data byte in Modes 1 and 3, else the data up
// to and including the first stop character (0 when there is none).
uint64_t BytesToStore(const ReceiveParams& p)
{
    const int32_t mode = p.serialQueue->Mode();
    if (mode == 1 || mode == 3)
        return p.received - 1;
    return framing::FindStopCharacter(p.buffer, p.received, framing::StopCharacter(mode));
}

bool LockReadQueue(SerialQueue* queue)
{
    if (queue->readQueue == nullptr || queue->readQueueMutex == nullptr)
        return false;
    const DWORD waited = WaitForSingleObject(queue->readQueueMutex, READ_QUEUE_MUTEX_WAIT_MS);
    return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
}

// Fills parked reads, oldest first, from the ring while it holds data, and completes each with
// the bytes it took. Call with the read queue's mutex held.
void FillParkedReadsLocked(SerialQueue* queue)
{
    for (;;) {
        IWDFIoRequest* parked = nullptr;
        IWDFMemory* memory = nullptr;
        const uint8_t* data = nullptr;
        uint64_t taken = 0;
        int32_t status = HR_OK;
        {
            // Under the ring's lock, so a read taken out of the queue always finds the bytes.
            std::lock_guard<std::recursive_mutex> guard(queue->ring.Lock());
            if (queue->ring.DataCount() == 0)
                return;
            if (FAILED(queue->readQueue->RetrieveNextRequest(&parked)) || parked == nullptr)
                return;
            memory = GetOutputMemory(parked);   // none: completed with 0x8007000D
            if (memory != nullptr) {
                SIZE_T length = 0;
                parked->GetReadParameters(&length, nullptr, nullptr);
                status = RingToMemory(queue->ring, memory, length, &data, &taken);
            }
        }
        if (memory != nullptr) {
            if (status != HR_OK) {
                LogEvent(L"HRD procread: RINGBUFFER Read2 Failed", EVENT_TYPE_ERROR);
                parked->Complete(HR_ABORTED);
            } else {
                DebugHexDump("HRD RD:", data, taken);
                parked->CompleteWithInformation(HR_OK, taken);
            }
            memory->Release();
        }
        parked->Release();
    }
}

// Arriving data completes parked reads. The mutex not got within its wait: they stay parked
// for the next datagram.
void FillParkedReads(SerialQueue* queue)
{
    if (!LockReadQueue(queue))
        return;
    FillParkedReadsLocked(queue);
    ReleaseMutex(queue->readQueueMutex);
}

// Fills the read from the ring. False, with the read not completed, when the ring had nothing
// left by the time of the read: a parallel read took it first. Call in the read's open.
bool ReadFromRing(const IoRequestParams& p, RingBuffer& ring)
{
    IWDFMemory* memory = GetOutputMemory(p.request);
    if (memory == nullptr)
        return true;
    const uint8_t* data = nullptr;
    uint64_t taken = 0;
    const bool read = RingToMemory(ring, memory, p.length, &data, &taken) == HR_OK;
    if (!read) {
        LogEvent(L"HRD onread: RINGBUFFER Read FAILED!", EVENT_TYPE_ERROR);
        p.request->Complete(HR_ABORTED);
    } else if (taken != 0) {
        DebugHexDump("HRD RD:", data, taken);
        p.request->CompleteWithInformation(HR_OK, taken);
    }
    memory->Release();
    return !read || taken != 0;
}

// A read that finds data in the ring comes after every read parked before it: those are filled
// first, oldest first, and this one gets what they leave. False, with the read not completed,
// when they left nothing. The parked reads, the ring and the read's take are its open's own: a
// read whose open has ended is completed as one on a closed port (true).
bool ReadAfterParkedReads(const IoRequestParams& p, SerialQueue* last)
{
    bool read = true;
    ActInOpen(p.serialQueue, p.open, p.request, "HRD onread", [&] {
        // The mutex not got within its wait: the parked reads wait for the next datagram.
        const bool locked = LockReadQueue(p.serialQueue);
        if (locked)
            FillParkedReadsLocked(p.serialQueue);
        read = last->ring.DataCount() != 0 && ReadFromRing(p, last->ring);
        if (locked)
            ReleaseMutex(p.serialQueue->readQueueMutex);
    });
    return read;
}

// Parks the read in its open's read queue: the close ends the reads parked before its start, and
// a read whose open has ended is not parked for the next open's data.
void Park(const IoRequestParams& p, SerialQueue* last)
{
    SerialQueue* queue = p.serialQueue;
    ActInOpen(queue, p.open, p.request, "HRD onread", [&] {
        if (!LockReadQueue(queue)) {
            LogEvent(L"HRD onread: Wait for mutex FAILED!", EVENT_TYPE_ERROR);
            p.request->Complete(HR_ABORTED);   // a read is never left neither parked nor completed
            return;
        }
        const HRESULT forwarded = p.request->ForwardToIoQueue(queue->readQueue);
        // Data stored while this read was on its way into the queue found no parked read to fill.
        if (SUCCEEDED(forwarded))
            FillParkedReadsLocked(queue);
        ReleaseMutex(queue->readQueueMutex);
        if (FAILED(forwarded))
            p.request->Complete(HR_ABORTED);
        if (!last->rxStarted.load())
            last->rxStarted = true;
    });
}

enum class PollEnd { Datagram, TimedOut, RingHasData, SessionEnded };

// Polls the data link, once a millisecond, until a datagram of 2 or more bytes comes (its size in
// *received), the deadline passes or the read's open ends. Data that the receive thread stores in
// the ring meanwhile ends the poll too: the read is not to time out while its data waits.
PollEnd Poll(SerialQueue* queue, uint32_t session, RingBuffer& ring, uint32_t deadline,
             uint8_t (&buffer)[POLL_BUFFER_SIZE], int* received)
{
    for (bool first = true;; first = false) {
        // Compared as a signed 32-bit distance: a total that wraps gives a deadline already past.
        const bool late =
            !first && static_cast<int32_t>(static_cast<uint32_t>(driverClock->NowMs()) - deadline) >= 0;
        if (late)   // the close comes first when both have come
            return queue->SessionEnded(session) ? PollEnd::SessionEnded : PollEnd::TimedOut;
        std::memset(buffer, 0, sizeof buffer);
        int error = 0;
        // The read's open is checked at every receive, not once a millisecond: a close and the
        // next open may both fall between two checks, and the next open's link is not this read's.
        if (!queue->ReceiveDatagram(session, buffer, sizeof buffer, received, &error))
            return PollEnd::SessionEnded;
        if (*received > 1)
            return PollEnd::Datagram;   // stored in the read's open only (PollForData)
        // As in the receive thread, an error (a datagram too long, a port the gateway's end
        // refused) leaves the link open: the gateway sends on to it.
        if (*received < 0 && error != WSAEWOULDBLOCK && error != WSAENOTSOCK)
            DebugPrintf("HRD poll: socket error %d", error);
        if (ring.DataCount() != 0)
            return PollEnd::RingHasData;
        Sleep(1);
    }
}

void PollForData(const IoRequestParams& p, SerialQueue* last, uint32_t total)
{
    const uint32_t deadline = static_cast<uint32_t>(driverClock->NowMs()) + total;
    uint8_t buffer[POLL_BUFFER_SIZE];
    int received = 0;
    for (;;) {
        const PollEnd end = Poll(p.serialQueue, p.open, last->ring, deadline, buffer, &received);
        if (end == PollEnd::SessionEnded) {
            CompleteAsClosed(p.request, "HRD onread");
            return;
        }
        if (end == PollEnd::TimedOut) {   // a datagram of 1 byte last is dropped all the same
            p.request->Complete(HR_TIMEOUT);
            return;
        }
        if (end == PollEnd::Datagram)
            break;
        if (ReadAfterParkedReads(p, last))
            return;
        // Parked or parallel reads took the ring's bytes: poll on until the same deadline.
    }
    IWDFIoRequest* slot = p.request;
    const ReceiveParams params = {nullptr, &slot, p.length, static_cast<uint64_t>(received), buffer, last};
    // The datagram came on the read's own link; it is stored, and fills reads, in the read's open
    // only: a close and the next open may have come while it was received.
    const bool stored = p.serialQueue->WhileSessionLasts(
        p.open, [&] { CallProcRead(RowForControlId(p.serialQueue->ControlId()), params); });
    if (!stored) {
        CompleteAsClosed(p.request, "HRD onread");
        return;
    }
    // Whatever family's procread took the datagram: a read it did not complete ends here.
    if (slot != nullptr)
        slot->Complete(HR_TIMEOUT);
}

// Stores the datagram's first count data bytes in the ring, fills and completes parked reads,
// then the read of the slot with what they left, then completes the pending wait with RXCHAR
// where the wait mask asks for it and no other event of the family's own.
// True when the read of the slot was completed.
bool StoreAndComplete(const ReceiveParams& p, SerialQueue* last, IWDFIoRequest** readSlot, IWDFMemory* memory,
                      uint64_t count)
{
    if (last->StoreReceived(p.buffer + 1, count) != HR_OK) {
        if (readSlot != nullptr) {
            (*readSlot)->Complete(HR_ABORTED);
            *readSlot = nullptr;
        }
        {
            CriticalSectionGuard guard(WaitMaskLock());
            if (p.pendingWaitSlot != nullptr)
                CompletePendingSlot(p.pendingWaitSlot, HR_ABORTED);
        }
        LogEvent(L"HRD procread: RINGBUFFER Write Failed", EVENT_TYPE_ERROR);
        return readSlot != nullptr;
    }
    // Reads parked before the read of the slot are older: they are filled first.
    FillParkedReads(last);
    bool completed = false;
    if (readSlot != nullptr) {
        const uint8_t* data = nullptr;
        uint64_t taken = 0;
        IWDFIoRequest* read = *readSlot;
        if (RingToMemory(last->ring, memory, p.readLength, &data, &taken) != HR_OK) {
            *readSlot = nullptr;
            read->Complete(HR_ABORTED);
            LogEvent(L"HRD procread: RINGBUFFER Read2 Failed", EVENT_TYPE_ERROR);
            return true;
        }
        // The parked reads took every byte: the read of the slot stays with its caller.
        if (taken != 0) {
            *readSlot = nullptr;
            read->CompleteWithInformation(HR_OK, taken);
            completed = true;
        }
    }
    // Characters arrived, also when parked reads took them all: RXCHAR where the mask asks for it.
    completeWaitOnMask(last, p.pendingWaitSlot, last->waitMaskCopy.load() & SERIAL_EV_RXCHAR);
    return completed;
}

}  // namespace

void hrd_onread(const IoRequestParams& p)
{
    SerialQueue* last = LastQueueOr(p.serialQueue);
    SERIAL_TIMEOUTS timeouts;
    {
        SerialState& state = p.serialQueue->device->serial;
        std::lock_guard<std::mutex> guard(state.recordLock);
        timeouts = state.timeouts;
    }
    SIZE_T length = 0;
    p.request->GetReadParameters(&length, nullptr, nullptr);

    if (last->ring.DataCount() != 0 && ReadAfterParkedReads(p, last))
        return;
    // Unsigned 32-bit arithmetic that wraps; the interval time-out plays no part.
    const uint32_t total = static_cast<uint32_t>(length) * timeouts.ReadTotalTimeoutMultiplier +
                           timeouts.ReadTotalTimeoutConstant;
    if (total == 0)
        Park(p, last);
    else
        PollForData(p, last, total);
}

void hrd_onwrite(const IoRequestParams& p)
{
    WriteToGateway(p, "HRD WR:", DebugHexDump);
}

bool hrd_procread(const ReceiveParams& p)
{
    SerialQueue* last = LastQueueOr(p.serialQueue);
    IWDFIoRequest** readSlot =
        p.pendingReadSlot != nullptr && *p.pendingReadSlot != nullptr ? p.pendingReadSlot : nullptr;
    IWDFMemory* memory = nullptr;
    if (readSlot != nullptr) {
        memory = GetOutputMemory(*readSlot);
        if (memory == nullptr) {   // completed with 0x8007000D
            *readSlot = nullptr;
            return true;
        }
    }
    // A short datagram, or one without the stop character, is dropped without a word.
    const uint64_t count = p.received < 2 || p.buffer == nullptr ? 0 : BytesToStore(p);
    const bool completed = count != 0 && StoreAndComplete(p, last, readSlot, memory, count);
    if (memory != nullptr)
        memory->Release();
    return completed;
}
