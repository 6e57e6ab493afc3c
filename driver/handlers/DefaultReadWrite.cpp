// The DEFAULT family's read, write and receive handlers.
#include <algorithm>

#include "Diagnostics.h"
#include "Dispatch.h"
#include "DriverState.h"
#include "FamilyIo.h"
#include "Framing.h"
#include "SerialDefs.h"
#include "SerialQueue.h"

using namespace serial;

namespace {

// Copies at most the smaller of the request's length and its buffer's size from the ring. It
// completes the read with the count actually taken.
void ReadInOpen(const IoRequestParams& p)
{
    RingBuffer& ring = p.serialQueue->ring;
    // Unlike the arcp_480 read, an empty ring here is a success with zero bytes.
    if (ring.DataCount() == 0) {
        DebugPrintf("DEFAULT onread: No data");
        p.request->CompleteWithInformation(HR_OK, 0);   // a read never waits for data
        return;
    }
    IWDFMemory* memory = GetOutputMemory(p.request);
    if (memory == nullptr)
        return;
    SIZE_T size = 0;
    auto* data = static_cast<uint8_t*>(memory->GetDataBuffer(&size));
    uint64_t taken = 0;
    if (ring.Read(data, std::min<uint64_t>(p.length, size), &taken) != HR_OK) {
        DebugPrintf("RINGBUFFER Read FAILED in DEFAULT onread!");
        p.request->Complete(HR_ABORTED);
    } else {
        DebugHexDump("DEFAULT onread:", data, taken);
        p.request->CompleteWithInformation(HR_OK, taken);
    }
    // The buffer is released on both outcomes, after the request is completed.
    memory->Release();
}

}  // namespace

void default_onread(const IoRequestParams& p)
{
    // The empty test and the take are one step of the read's open: the next open's ring is not its.
    ActInOpen(p.serialQueue, p.open, p.request, "DEFAULT onread", [&] { ReadInOpen(p); });
}

// No ActInOpen gate is used here, because ProcessWriteBytes sends each frame only while the
// write's own open lasts.
void default_onwrite(const IoRequestParams& p)
{
    IWDFMemory* memory = nullptr;
    p.request->GetInputMemory(&memory);
    if (memory == nullptr) {
        DebugPrintf("MEM FAILED in DEFAULT onwrite");
        p.request->Complete(HR_ABORTED);
        return;
    }
    SIZE_T size = 0;
    const auto* data = static_cast<const uint8_t*>(memory->GetDataBuffer(&size));
    const uint64_t length = std::min<uint64_t>(p.length, size);
    DebugHexDump("DEFAULT onwrite", data, length);
    // went can fall short of length when a frame fails to go out, since the frames behind it are
    // not sent.
    const uint64_t went = p.serialQueue->ProcessWriteBytes(p.open, data, length);
    memory->Release();
    CompleteWrite(p, went, length);
}

// Returns false when the datagram is skipped or has no stop character. Once a stop character is
// found it returns true, even if the ring refused the data.
bool default_procread(const ReceiveParams& p)
{
    DebugHexDump("DEFAULT procread", p.buffer, p.received);
    // A datagram holding only its Kind byte carries no data.
    if (p.received < 2 || p.buffer == nullptr) {
        DebugPrintf("-> skipped %ld bytes", static_cast<long>(p.received));
        return false;
    }
    const uint8_t stop = framing::StopCharacter(p.serialQueue->Mode());
    const size_t end = framing::FindStopCharacter(p.buffer, p.received, stop);
    // A result of 0 means no stop character, so the datagram is dropped and no wait is answered.
    // Given Kind, A, B, stop, X, end is 3: A, B and the stop go to the ring and X is dropped.
    if (end == 0) {
        DebugPrintf("-> Could not find Stop-Character %02X", stop);
        return false;
    }
    // The data after the Kind byte up to and including the stop character; the rest is dropped.
    if (p.serialQueue->StoreReceived(p.buffer + 1, end) == HR_OK) {
        DebugHexDump("-> written to ringbuffer:", p.buffer + 1, end);
        completeWaitOnMask(p.serialQueue, p.pendingWaitSlot, SERIAL_EV_RXFLAG);
        return true;
    }
    {
        // A failed store aborts the pending wait rather than leaving it waiting.
        CriticalSectionGuard guard(WaitMaskLock());
        if (p.pendingWaitSlot != nullptr)
            CompletePendingSlot(p.pendingWaitSlot, HR_ABORTED);
    }
    DebugPrintf("-> RINGBUFFER Write Failed");
    return true;
}
