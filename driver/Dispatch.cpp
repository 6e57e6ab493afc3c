/*
 * Builds the per-family handler table at compile time and routes calls into it. Each family's row
 * is a copy of DefaultRow with some slots replaced, RowForControlId picks a row by the port's
 * ControlID, and the Call functions invoke one slot of that row. When a request helper fails, it
 * has already completed the request, so a caller that gets nullptr, a failed HRESULT or false must
 * return without completing the request again.
 */
#include "Dispatch.h"

#include "Diagnostics.h"
#include "SerialDefs.h"
#include "handlers/Arcp480Family.h"
#include "handlers/HrdFamily.h"
#include "handlers/IcomRsBa1Family.h"
#include "handlers/PccFamily.h"

namespace {

// The initialisers are positional: the n-th entry lands in ioctl[n], so their order must follow
// the HandlerSlot numbering, with default_unknown and default_ignored last at 38 and 39.
constexpr HandlerRow DefaultRow()
{
    return HandlerRow{
        {default_get_handflow, default_set_handflow, default_get_modemstatus, default_get_properties,
         default_get_commstatus, default_get_chars, default_set_chars, default_wait_on_mask, default_purge,
         default_set_wait_mask, default_get_wait_mask, default_set_baud_rate, default_get_baud_rate,
         default_set_modem_control, default_get_modem_control, default_set_fifo_control, default_get_line_control,
         default_set_line_control, default_get_timeouts, default_set_timeouts, default_set_queue_size,
         default_reset_device, default_set_dtr, default_clr_dtr, default_set_rts, default_clr_rts, default_set_xoff,
         default_set_xon, default_xoff_counter, default_get_dtrrts, default_set_break_on, default_set_break_off,
         default_immediate_char, default_config_size, default_get_commconfig, default_set_commconfig,
         default_get_stats, default_clear_stats, default_unknown, default_ignored},
        default_onread,
        default_onwrite,
        default_procread};
}

// Each family's row: the DEFAULT handlers, except the slots the family fills with its own.
constexpr HandlerRow HrdRow()
{
    HandlerRow row = DefaultRow();
    row.onread = hrd_onread;
    row.onwrite = hrd_onwrite;
    row.procread = hrd_procread;
    return row;
}

constexpr HandlerRow Arcp480Row()
{
    HandlerRow row = DefaultRow();
    row.ioctl[SLOT_WAIT_ON_MASK] = arcp_480_wait_on_mask;
    row.ioctl[SLOT_RESET_DEVICE] = arcp_480_reset_device;
    row.ioctl[SLOT_SET_DTR] = arcp_480_set_dtr;
    row.ioctl[SLOT_CLR_DTR] = arcp_480_clr_dtr;
    row.ioctl[SLOT_SET_RTS] = arcp_480_set_rts;
    row.ioctl[SLOT_CLR_RTS] = arcp_480_clr_rts;
    row.onread = arcp_480_onread;
    row.onwrite = arcp_480_onwrite;
    row.procread = arcp_480_procread;
    return row;
}

constexpr HandlerRow IcomRsBa1Row()
{
    HandlerRow row = DefaultRow();
    row.onread = icom_rs_ba1_onread;
    row.onwrite = icom_rs_ba1_onwrite;
    row.procread = icom_rs_ba1_procread;
    return row;
}

constexpr HandlerRow PccRow()
{
    HandlerRow row = DefaultRow();
    row.ioctl[SLOT_GET_HANDFLOW] = pcc_get_handflow;
    row.ioctl[SLOT_SET_HANDFLOW] = pcc_set_handflow;
    row.onread = pcc_onread;
    row.onwrite = pcc_onwrite;
    row.procread = pcc_procread;
    return row;
}

}  // namespace

// A row's position in this list is its ControlID: 0 is HRD, 1 arcp_480, 2 icom_rs_ba1, 3 DEFAULT
// and 4 PCC, the same order FamilyName uses.
const HandlerRow HandlerTable[FAMILY_COUNT] = {HrdRow(), Arcp480Row(), IcomRsBa1Row(), DefaultRow(), PccRow()};

const HandlerRow& RowForControlId(int32_t controlId)
{
    // A ControlID of -1, or of FAMILY_COUNT or above (say 7), writes the error event on every call
    // and falls back to the DEFAULT row instead of indexing past the table.
    if (controlId < 0 || controlId >= FAMILY_COUNT) {
        LogEvent(L"SerialQueue OnDeviceIoControl: No drivers functions!", EVENT_TYPE_ERROR);
        return HandlerTable[FAMILY_DEFAULT];
    }
    return HandlerTable[controlId];
}

void CallIoctlSlot(const HandlerRow& row, HandlerSlot slot, const IoctlParams& params)
{
    // The ioctl array holds only the slots below SLOT_ONREAD, so onread, onwrite, procread or any
    // stray value would index past it; they go to the unknown handler, which completes with HR_OK
    // and no data.
    if (slot < 0 || slot >= SLOT_ONREAD)
        slot = SLOT_UNKNOWN;
    row.ioctl[slot](params);
}

void CallOnRead(const HandlerRow& row, const IoRequestParams& params)
{
    row.onread(params);
}

void CallOnWrite(const HandlerRow& row, const IoRequestParams& params)
{
    row.onwrite(params);
}

bool CallProcRead(const HandlerRow& row, const ReceiveParams& params)
{
    return row.procread(params);
}

// ---- request helpers ----

IWDFMemory* GetInputMemory(IWDFIoRequest* request)
{
    IWDFMemory* memory = nullptr;
    request->GetInputMemory(&memory);
    // With no memory, the request is already completed here with HR_INVALID_DATA, so the caller
    // must return on nullptr without touching the request.
    if (memory == nullptr) {
        DebugLastError(ERROR_INVALID_DATA, "GetInputMemory");
        request->Complete(serial::HR_INVALID_DATA);
    }
    return memory;
}

IWDFMemory* GetOutputMemory(IWDFIoRequest* request)
{
    IWDFMemory* memory = nullptr;
    request->GetOutputMemory(&memory);
    if (memory == nullptr) {
        DebugLastError(ERROR_INVALID_DATA, "GetOutputMemory");
        request->Complete(serial::HR_INVALID_DATA);
    }
    return memory;
}

HRESULT BufToMem(const IoctlParams& params, IWDFMemory* memory, const void* buffer, size_t count)
{
    // The request is completed on both paths, so the handler must not use it after this call; on
    // success the reported information is count, for example 4 bytes for a count of 4.
    const HRESULT status = memory->CopyFromBuffer(0, buffer, count);
    if (FAILED(status)) {
        DebugLastError(ERROR_INVALID_DATA, "BufToMem");
        params.request->Complete(status);
    } else {
        params.request->CompleteWithInformation(status, count);
    }
    return status;
}

HRESULT MemToBuf(const IoctlParams& params, IWDFMemory* memory, void* buffer, size_t count)
{
    const HRESULT status = memory->CopyToBuffer(0, buffer, count);
    if (FAILED(status)) {
        DebugLastError(ERROR_INVALID_DATA, "MemToBuf");
        params.request->Complete(status);
    } else {
        params.request->CompleteWithInformation(status, count);
    }
    return status;
}

bool ReadInput(const IoctlParams& params, IWDFMemory* memory, void* buffer, size_t count)
{
    // Unlike MemToBuf, a successful copy leaves the request pending, so a set handler can check
    // the copied value before it completes the request itself.
    const HRESULT status = memory->CopyToBuffer(0, buffer, count);
    if (SUCCEEDED(status))
        return true;
    DebugLastError(ERROR_INVALID_DATA, "MemToBuf");
    params.request->Complete(status);
    return false;
}

void CompleteAsClosed(IWDFIoRequest* request, const char* name, uint64_t information)
{
    DebugPrintf("%s: the request's open has ended, completed as on a closed port", name);
    // Information defaults to 0; any other value is reported as given alongside the abort status.
    request->CompleteWithInformation(serial::HR_ABORTED, information);
}

// ---- slots 38 and 39 ----

void default_unknown(const IoctlParams& p)
{
    // Codes that SlotForIoctl does not know arrive here and still succeed with zero bytes, so the
    // caller sees no error for them.
    DebugPrintf("DEFAULT unknown");
    p.request->CompleteWithInformation(serial::HR_OK, 0);
}

void default_ignored(const IoctlParams& p)
{
    DebugPrintf("DEFAULT ignored");
    p.request->CompleteWithInformation(serial::HR_OK, 0);
}
