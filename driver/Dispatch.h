// The handler families' table and the records and request helpers their handlers use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "HandlerSlots.h"
#include "Wudf.h"

class SerialQueue;

// What OnDeviceIoControl hands a handler of slots 0 to 39; lives for the handler call only.
struct IoctlParams {
    IWDFIoQueue* queue;
    IWDFIoRequest* request;          // never null
    uint32_t ioControlCode;
    size_t inputSize;
    size_t outputSize;
    SerialQueue* serialQueue;
    uint32_t open;                   // the session the request was dispatched in
};

// What OnRead and OnWrite hand the onread and onwrite slots.
struct IoRequestParams {
    IWDFIoQueue* queue;
    IWDFIoRequest* request;
    uint64_t length;
    SerialQueue* serialQueue;
    uint32_t open;                   // the session the request was dispatched in
};

// What the receive thread and a polling read hand the procread slot for each datagram. The
// handler is called in the open (under SerialQueue::WhileSessionLasts), which the caller has
// checked: it stores and completes without a check of its own.
struct ReceiveParams {
    IWDFIoRequest** pendingWaitSlot;   // may be null
    IWDFIoRequest** pendingReadSlot;   // may be null
    uint64_t readLength;
    uint64_t received;
    const uint8_t* buffer;             // the datagram, Kind byte first
    SerialQueue* serialQueue;
};

using IoctlHandler = void (*)(const IoctlParams& params);
using IoRequestHandler = void (*)(const IoRequestParams& params);
using ProcReadHandler = bool (*)(const ReceiveParams& params);

// One family's row: a handler for every slot.
struct HandlerRow {
    IoctlHandler ioctl[SLOT_ONREAD];
    IoRequestHandler onread;
    IoRequestHandler onwrite;
    ProcReadHandler procread;
};

extern const HandlerRow HandlerTable[FAMILY_COUNT];

// The row of a ControlID. One outside the table is logged ("SerialQueue OnDeviceIoControl: No
// drivers functions!") and served by the DEFAULT row.
const HandlerRow& RowForControlId(int32_t controlId);

// Calls the slot's handler of the row; a code outside the slots counts as unknown.
void CallIoctlSlot(const HandlerRow& row, HandlerSlot slot, const IoctlParams& params);
void CallOnRead(const HandlerRow& row, const IoRequestParams& params);
void CallOnWrite(const HandlerRow& row, const IoRequestParams& params);
bool CallProcRead(const HandlerRow& row, const ReceiveParams& params);

// The request's input or output memory; none completes the request with 0x8007000D.
IWDFMemory* GetInputMemory(IWDFIoRequest* request);
IWDFMemory* GetOutputMemory(IWDFIoRequest* request);
inline IWDFMemory* GetInputMemory(const IoctlParams& params) { return GetInputMemory(params.request); }
inline IWDFMemory* GetOutputMemory(const IoctlParams& params) { return GetOutputMemory(params.request); }
// Copy count bytes into the memory (BufToMem) or out of it (MemToBuf), then complete the request:
// with S_OK and count, or with the failing copy's status. Return the copy's status.
HRESULT BufToMem(const IoctlParams& params, IWDFMemory* memory, const void* buffer, size_t count);
HRESULT MemToBuf(const IoctlParams& params, IWDFMemory* memory, void* buffer, size_t count);
// Copies count bytes out of the memory; a failed copy completes the request with its status (and
// the MemToBuf line). Whether it was copied; the request stays with the caller then.
bool ReadInput(const IoctlParams& params, IWDFMemory* memory, void* buffer, size_t count);

// Completes a request whose open has ended as one on a closed port: 0x800703E3 and no data, with
// a debug line naming the request. It has taken, sent and changed nothing.
void CompleteAsClosed(IWDFIoRequest* request, const char* name, uint64_t information = 0);

// The DEFAULT handlers.
void default_get_handflow(const IoctlParams& p);
void default_set_handflow(const IoctlParams& p);
void default_get_modemstatus(const IoctlParams& p);
void default_get_properties(const IoctlParams& p);
void default_get_commstatus(const IoctlParams& p);
void default_get_chars(const IoctlParams& p);
void default_set_chars(const IoctlParams& p);
void default_purge(const IoctlParams& p);
void default_set_baud_rate(const IoctlParams& p);
void default_get_baud_rate(const IoctlParams& p);
void default_set_modem_control(const IoctlParams& p);
void default_get_modem_control(const IoctlParams& p);
void default_set_fifo_control(const IoctlParams& p);
void default_get_line_control(const IoctlParams& p);
void default_set_line_control(const IoctlParams& p);
void default_get_timeouts(const IoctlParams& p);
void default_set_timeouts(const IoctlParams& p);
void default_set_queue_size(const IoctlParams& p);
void default_reset_device(const IoctlParams& p);
void default_set_dtr(const IoctlParams& p);
void default_clr_dtr(const IoctlParams& p);
void default_set_rts(const IoctlParams& p);
void default_clr_rts(const IoctlParams& p);
void default_set_xoff(const IoctlParams& p);
void default_set_xon(const IoctlParams& p);
void default_xoff_counter(const IoctlParams& p);
void default_get_dtrrts(const IoctlParams& p);
void default_set_break_on(const IoctlParams& p);
void default_set_break_off(const IoctlParams& p);
void default_immediate_char(const IoctlParams& p);
void default_config_size(const IoctlParams& p);
void default_get_commconfig(const IoctlParams& p);
void default_set_commconfig(const IoctlParams& p);
void default_get_stats(const IoctlParams& p);
void default_clear_stats(const IoctlParams& p);
void default_wait_on_mask(const IoctlParams& p);
void default_set_wait_mask(const IoctlParams& p);
void default_get_wait_mask(const IoctlParams& p);
void default_unknown(const IoctlParams& p);
void default_ignored(const IoctlParams& p);
void default_onread(const IoRequestParams& p);
void default_onwrite(const IoRequestParams& p);
bool default_procread(const ReceiveParams& p);
