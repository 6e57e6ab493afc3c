/*
 * Shared ends of the families' reads and writes. A write's bytes go from the request's input
 * memory to the gateway through its queue. CompleteWrite then reports how many went, inside the
 * request's open, so a later open's pending TXEMPTY wait is left alone. Reads copy ring bytes
 * straight into the request's output memory.
 */
#include "FamilyIo.h"

#include <algorithm>

#include "Diagnostics.h"
#include "DriverState.h"
#include "SerialDefs.h"
#include "SerialQueue.h"

using namespace serial;

SerialQueue* LastQueueOr(SerialQueue* fallback)
{
    SerialQueue* last = lastSerialQueue.load();
    return last != nullptr ? last : fallback;
}

// The count is capped at the memory's size: a 512-byte request on 256-byte memory takes at most
// 256. *taken starts at 0, so a failed read reports none.
int32_t RingToMemory(RingBuffer& ring, IWDFMemory* memory, uint64_t length, const uint8_t** data, uint64_t* taken)
{
    SIZE_T size = 0;
    auto* buffer = static_cast<uint8_t*>(memory->GetDataBuffer(&size));
    *data = buffer;
    *taken = 0;
    return ring.Read(buffer, std::min<uint64_t>(length, size), taken);
}

namespace {

void CompleteWriteInOpen(const IoRequestParams& p, uint64_t went, uint64_t length)
{
    // A zero-length write is no failure: it falls through and completes with p.length.
    if (went == 0 && length != 0) {
        // Nothing went to the gateway: the program must not count the bytes as written.
        DebugPrintf("Write of %llu bytes failed: nothing sent", static_cast<unsigned long long>(length));
        p.request->CompleteWithInformation(HR_ABORTED, 0);
        return;
    }
    if (went < length) {
        // The program counts only what went, and may write the rest again.
        DebugPrintf("Write of %llu bytes: only %llu sent", static_cast<unsigned long long>(length),
                    static_cast<unsigned long long>(went));
        p.request->CompleteWithInformation(HR_OK, went);
    } else {
        // When all went, the application's own length is reported, even where length was capped at
        // the memory's size.
        p.request->CompleteWithInformation(HR_OK, p.length);
    }
    // Only a write that sent something gets here. The wait completed is the last-built queue's
    // pending one.
    if ((p.serialQueue->device->serial.waitMask.load() & SERIAL_EV_TXEMPTY) != 0) {
        if (SerialQueue* last = lastSerialQueue.load())
            completeWaitOnMask(p.serialQueue, &last->pendingWaitRequest, SERIAL_EV_TXEMPTY);
    }
}

}  // namespace

void CompleteWrite(const IoRequestParams& p, uint64_t went, uint64_t length)
{
    // The pending wait is the open's own: a write of an ended open leaves the next one's alone.
    if (!p.serialQueue->WhileSessionLasts(p.open, [&] { CompleteWriteInOpen(p, went, length); }))
        CompleteAsClosed(p.request, "write", went);
}

void WriteToGateway(const IoRequestParams& p, const char* dumpPrefix, DumpFunction dump)
{
    IWDFMemory* memory = GetInputMemory(p.request);
    if (memory == nullptr)
        return;
    SIZE_T size = 0;
    const auto* data = static_cast<const uint8_t*>(memory->GetDataBuffer(&size));
    // Capped at the input memory's size, so neither the dump nor the gateway reads past the
    // buffer.
    const uint64_t length = std::min<uint64_t>(p.length, size);
    dump(dumpPrefix, data, length);
    const uint64_t went = p.serialQueue->ProcessWriteBytes(p.open, data, length);
    memory->Release();
    CompleteWrite(p, went, length);
}

void ReadFromRing(const IoRequestParams& p, const char* dumpPrefix, DumpFunction dump)
{
    IWDFMemory* memory = GetOutputMemory(p.request);
    if (memory == nullptr)
        return;
    SIZE_T size = 0;
    auto* data = static_cast<uint8_t*>(memory->GetDataBuffer(&size));
    uint64_t taken = 0;
    // A failed ring read aborts with no dump; otherwise the count taken, possibly 0, is reported.
    if (!p.serialQueue->ReadRing(data, std::min<uint64_t>(p.length, size), &taken)) {
        p.request->Complete(HR_ABORTED);
    } else {
        dump(dumpPrefix, data, taken);
        p.request->CompleteWithInformation(HR_OK, taken);
    }
    memory->Release();
}
