// The icom_rs_ba1 family's read, write and receive handlers.
#include "IcomRsBa1Family.h"

#include <cstdio>

#include "Diagnostics.h"
#include "FamilyIo.h"
#include "FramedFamily.h"
#include "SerialDefs.h"
#include "SerialQueue.h"

using namespace serial;

namespace {

// Room for either dump prefix with the widest int count, about 46 bytes; snprintf cuts any longer
// text to fit.
constexpr size_t DUMP_PREFIX_SIZE = 60;

}  // namespace

namespace {

void ReadInOpen(const IoRequestParams& p)
{
    // Tested before the take, so an empty ring still completes the request, with 0 bytes.
    if (p.serialQueue->ring.DataCount() == 0) {
        LogEvent(L"icom_rs_ba1_onread: NO DATA!", EVENT_TYPE_ERROR);
        p.request->CompleteWithInformation(HR_OK, 0);
        return;
    }
    RingTake take;
    if (!TakeFromRing(p, &take))
        return;
    // A failed take completes the request as aborted, and nothing is dumped.
    if (take.status != HR_OK) {
        DebugPrintf("icom_rs_ba1_onread: RINGBUFFER Read Failed");
        LogEvent(L"icom_rs_ba1_onread: RINGBUFFER Read FAILED!", EVENT_TYPE_ERROR);
        p.request->Complete(HR_ABORTED);
    } else {
        char prefix[DUMP_PREFIX_SIZE];
        std::snprintf(prefix, sizeof prefix, "icom_rs_ba1_onread COMPLETE %d bytes", static_cast<int>(take.taken));
        DebugHexDump(prefix, take.data, take.taken);
        p.request->CompleteWithInformation(HR_OK, take.taken);
    }
    // The take's memory is released on both outcomes, after the dump has read take.data.
    take.memory->Release();
}

}  // namespace

void icom_rs_ba1_onread(const IoRequestParams& p)
{
    // The port's own ring, for the empty test and the read alike, in one step of the read's open.
    ActInOpen(p.serialQueue, p.open, p.request, "icom_rs_ba1_onread", [&] { ReadInOpen(p); });
}

void icom_rs_ba1_onwrite(const IoRequestParams& p)
{
    char prefix[DUMP_PREFIX_SIZE];
    // The prefix carries the request's length; DebugHexDump is the dump that WriteToGateway is
    // given.
    std::snprintf(prefix, sizeof prefix, "icom_rs_ba1_onwrite %d bytes", static_cast<int>(p.length));
    WriteToGateway(p, prefix, DebugHexDump);
}

bool icom_rs_ba1_procread(const ReceiveParams& p)
{
    return StoreFramedDatagram(p, "icom_rs_ba1_procread");
}
