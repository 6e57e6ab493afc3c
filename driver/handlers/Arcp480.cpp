// The arcp_480 family's handlers.
#include "Arcp480Family.h"

#include <algorithm>
#include <cstring>

#include "Arcp480Framing.h"
#include "Diagnostics.h"
#include "DriverConstants.h"
#include "DriverState.h"
#include "FamilyIo.h"
#include "Framing.h"
#include "SerialDefs.h"
#include "SerialQueue.h"

using namespace serial;

namespace {

constexpr uint32_t SERIAL_CTS_HANDSHAKE = 0x08;
constexpr uint32_t SERIAL_DSR_HANDSHAKE = 0x10;
constexpr uint32_t SERIAL_DCD_HANDSHAKE = 0x20;

// A handshake command: debug line, the bits of the stored handflow changed, success.
void ChangeHandflow(const IoctlParams& p, const char* line, uint32_t controlSet, uint32_t controlClear,
                    uint32_t flowSet, uint32_t flowClear)
{
    DebugPrintf("%s", line);
    ChangeInOpen(p, line, 0, [&] {
        SerialState& state = p.serialQueue->device->serial;
        std::lock_guard<std::mutex> guard(state.recordLock);
        state.handflow.ControlHandShake = (state.handflow.ControlHandShake | controlSet) & ~controlClear;
        state.handflow.FlowReplace = (state.handflow.FlowReplace | flowSet) & ~flowClear;
    });
}

void WaitOnMaskInOpen(const IoctlParams& p)
{
    SerialQueue* queue = p.serialQueue;
    SerialQueue* last = LastQueueOr(queue);
    CriticalSectionGuard guard(WaitMaskLock());
    if (last->pendingWaitRequest != nullptr) {
        DebugPrintf("arcp_480_wait_on_mask: Complete previous WaitOnMask");
        completeWaitOnMask(last, &last->pendingWaitRequest, 0);
    }
    const uint32_t mask = queue->device->serial.waitMask.load();
    if (mask == 0) {
        p.request->Complete(HR_OK);
        DebugPrintf("arcp_480_wait_on_mask: COMPLETE");
        return;
    }
    if ((mask & SERIAL_EV_RXCHAR) != 0) {
        const uint64_t available = last->ring.DataCount();
        DebugPrintf("arcp_480_wait_on_mask: Available data = %ld", static_cast<long>(available));
        const uint64_t noted = queue->CurrentInQueueSize.load();
        const bool answered = available > noted;
        if (answered) {
            DebugPrintf("Available data (%ld) > CurrentInQueueSize (%ld)! COMPLETE DIRECTLY!!!",
                        static_cast<long>(available), static_cast<long>(noted));
            IWDFIoRequest* answer = p.request;
            completeWaitOnMask(last, &answer, 0);
        }
        if (!last->rxStarted.load())
            last->rxStarted = true;
        if (answered)
            return;
    }
    // Also a mask without RXCHAR: a write completes it with TXEMPTY, arriving data with its events.
    KeepWaitPending(queue, p.request);
    DebugPrintf("arcp_480_wait_on_mask: WaitOnMask Pending!!");
}

}  // namespace

void arcp_480_wait_on_mask(const IoctlParams& p)
{
    // The wait it answers or replaces and the one it keeps are its own open's.
    ActInOpen(p.serialQueue, p.open, p.request, "arcp_480_wait_on_mask", [&] { WaitOnMaskInOpen(p); });
}

void arcp_480_reset_device(const IoctlParams& p)
{
    ChangeHandflow(p, "arcp_480_reset_device", SERIAL_CTS_HANDSHAKE | SERIAL_DSR_HANDSHAKE | SERIAL_DCD_HANDSHAKE, 0,
                   SERIAL_RTS_CONTROL, SERIAL_RTS_HANDSHAKE);
}

void arcp_480_set_dtr(const IoctlParams& p)
{
    ChangeHandflow(p, "arcp_480_set_dtr", SERIAL_DTR_CONTROL, SERIAL_DTR_HANDSHAKE, 0, 0);
}

void arcp_480_clr_dtr(const IoctlParams& p)
{
    ChangeHandflow(p, "arcp_480_clr_dtr", SERIAL_DTR_HANDSHAKE, SERIAL_DTR_CONTROL, 0, 0);
}

void arcp_480_set_rts(const IoctlParams& p)
{
    ChangeHandflow(p, "arcp_480_set_rts", 0, 0, SERIAL_RTS_CONTROL, SERIAL_RTS_HANDSHAKE);
}

void arcp_480_clr_rts(const IoctlParams& p)
{
    ChangeHandflow(p, "arcp_480_clr_rts", 0, 0, SERIAL_RTS_HANDSHAKE, SERIAL_RTS_CONTROL);
}

void arcp_480_onread(const IoRequestParams& p)
{
    // The empty test and the take are one step of the read's open.
    ActInOpen(p.serialQueue, p.open, p.request, "arcp_480_onread", [&] {
        if (p.serialQueue->ring.DataCount() == 0) {
            DebugPrintf("-> ringbuffer empty");
            p.request->Complete(HR_ABORTED);   // a read never waits and reports an empty ring as a failure
            return;
        }
        ReadFromRing(p, "arcp_480_onread COMPLETE", DebugHexDump);
    });
}

void arcp_480_onwrite(const IoRequestParams& p)
{
    IWDFMemory* memory = GetInputMemory(p.request);
    if (memory == nullptr)
        return;
    SIZE_T size = 0;
    const auto* data = static_cast<const uint8_t*>(memory->GetDataBuffer(&size));
    const size_t length = static_cast<size_t>(std::min<uint64_t>(p.length, size));
    DebugHexDump("arcp_480_onwrite", data, length);
    // The carriage returns are left out as the frames are filled; the application's buffer stays
    // as it wrote it. A stop character in the first byte is never looked at.
    framing::CrAfterStopBytes bytes(data, length, framing::StopCharacter(p.serialQueue->Mode()), 1);
    const uint64_t went = p.serialQueue->ProcessWriteBytes(p.open, bytes);
    memory->Release();
    CompleteWrite(p, went, length);   // counted in the bytes as the application gave them
}

bool arcp_480_procread(const ReceiveParams& p)
{
    if (p.received < 2 || p.buffer == nullptr) {
        DebugPrintf("arcp_480_procread: Skipped %ld bytes", static_cast<long>(p.received));
        return false;
    }
    SerialQueue* last = LastQueueOr(p.serialQueue);
    uint8_t data[RX_BUFFER_SIZE];
    const size_t length = static_cast<size_t>(std::min<uint64_t>(p.received - 1, sizeof data));
    std::memcpy(data, p.buffer + 1, length);
    // No stop character is needed: all the data goes to the ring, less the carriage returns.
    const size_t count =
        framing::RemoveCrAfterStop(data, length, framing::StopCharacter(p.serialQueue->Mode()), 0);
    if (count + 1 != p.received)
        DebugPrintf("MSGSIZE diff = %ld", static_cast<long>(p.received - count));
    DebugPrintf("arcp_480_procread: bytes=%ld+1", static_cast<long>(count));
    if (last->StoreReceived(data, count) != HR_OK) {
        {
            CriticalSectionGuard guard(WaitMaskLock());
            if (p.pendingWaitSlot != nullptr)
                CompletePendingSlot(p.pendingWaitSlot, HR_ABORTED);
        }
        LogEvent(L"arcp_480_procread: RINGBUFFER Write Failed", EVENT_TYPE_ERROR);
        return false;
    }
    DebugHexDump("arcp_480_procread:", data, count);
    completeWaitOnMask(last, p.pendingWaitSlot, 0);
    return false;
}
