/*
 * Maps serial IOCTL codes to handler slots and gives slots and families printable names for debug
 * lines. SlotForIoctl does a linear search over a fixed code table. SlotName and FamilyName index
 * arrays whose order must match the HandlerSlot numbering and the HandlerTable rows, and each
 * returns "?" for a value outside its array.
 */
#include "HandlerSlots.h"

#include "SerialDefs.h"

using namespace serial;

HandlerSlot SlotForIoctl(uint32_t code)
{
    struct Route { uint32_t code; HandlerSlot slot; };
    // 38 codes are routed here, and none maps to SLOT_IGNORED, so SlotForIoctl never returns that
    // slot.
    static const Route routes[] = {
        {IOCTL_SERIAL_GET_HANDFLOW, SLOT_GET_HANDFLOW},
        {IOCTL_SERIAL_SET_HANDFLOW, SLOT_SET_HANDFLOW},
        {IOCTL_SERIAL_GET_MODEMSTATUS, SLOT_GET_MODEMSTATUS},
        {IOCTL_SERIAL_GET_PROPERTIES, SLOT_GET_PROPERTIES},
        {IOCTL_SERIAL_GET_COMMSTATUS, SLOT_GET_COMMSTATUS},
        {IOCTL_SERIAL_GET_CHARS, SLOT_GET_CHARS},
        {IOCTL_SERIAL_SET_CHARS, SLOT_SET_CHARS},
        {IOCTL_SERIAL_WAIT_ON_MASK, SLOT_WAIT_ON_MASK},
        {IOCTL_SERIAL_PURGE, SLOT_PURGE},
        {IOCTL_SERIAL_SET_WAIT_MASK, SLOT_SET_WAIT_MASK},
        {IOCTL_SERIAL_GET_WAIT_MASK, SLOT_GET_WAIT_MASK},
        {IOCTL_SERIAL_SET_BAUD_RATE, SLOT_SET_BAUD_RATE},
        {IOCTL_SERIAL_GET_BAUD_RATE, SLOT_GET_BAUD_RATE},
        {IOCTL_SERIAL_SET_MODEM_CONTROL, SLOT_SET_MODEM_CONTROL},
        {IOCTL_SERIAL_GET_MODEM_CONTROL, SLOT_GET_MODEM_CONTROL},
        {IOCTL_SERIAL_SET_FIFO_CONTROL, SLOT_SET_FIFO_CONTROL},
        {IOCTL_SERIAL_GET_LINE_CONTROL, SLOT_GET_LINE_CONTROL},
        {IOCTL_SERIAL_SET_LINE_CONTROL, SLOT_SET_LINE_CONTROL},
        {IOCTL_SERIAL_GET_TIMEOUTS, SLOT_GET_TIMEOUTS},
        {IOCTL_SERIAL_SET_TIMEOUTS, SLOT_SET_TIMEOUTS},
        {IOCTL_SERIAL_SET_QUEUE_SIZE, SLOT_SET_QUEUE_SIZE},
        {IOCTL_SERIAL_RESET_DEVICE, SLOT_RESET_DEVICE},
        {IOCTL_SERIAL_SET_DTR, SLOT_SET_DTR},
        {IOCTL_SERIAL_CLR_DTR, SLOT_CLR_DTR},
        {IOCTL_SERIAL_SET_RTS, SLOT_SET_RTS},
        {IOCTL_SERIAL_CLR_RTS, SLOT_CLR_RTS},
        {IOCTL_SERIAL_SET_XOFF, SLOT_SET_XOFF},
        {IOCTL_SERIAL_SET_XON, SLOT_SET_XON},
        {IOCTL_SERIAL_XOFF_COUNTER, SLOT_XOFF_COUNTER},
        {IOCTL_SERIAL_GET_DTRRTS, SLOT_GET_DTRRTS},
        {IOCTL_SERIAL_SET_BREAK_ON, SLOT_SET_BREAK_ON},
        {IOCTL_SERIAL_SET_BREAK_OFF, SLOT_SET_BREAK_OFF},
        {IOCTL_SERIAL_IMMEDIATE_CHAR, SLOT_IMMEDIATE_CHAR},
        {IOCTL_SERIAL_CONFIG_SIZE, SLOT_CONFIG_SIZE},
        {IOCTL_SERIAL_GET_COMMCONFIG, SLOT_GET_COMMCONFIG},
        {IOCTL_SERIAL_SET_COMMCONFIG, SLOT_SET_COMMCONFIG},
        {IOCTL_SERIAL_GET_STATS, SLOT_GET_STATS},
        {IOCTL_SERIAL_CLEAR_STATS, SLOT_CLEAR_STATS},
    };
    for (const Route& route : routes) {
        if (route.code == code)
            return route.slot;
    }
    // Any other code becomes SLOT_UNKNOWN, which every row built in Dispatch.cpp serves with
    // default_unknown: success and no data.
    return SLOT_UNKNOWN;
}

const char* SlotName(HandlerSlot slot)
{
    // The array is indexed by slot number, so an entry added to or moved in HandlerSlot needs the
    // same change here; onread, onwrite and procread come after the 40 ioctl slots.
    static const char* const names[SLOT_COUNT] = {
        "get_handflow", "set_handflow", "get_modemstatus", "get_properties", "get_commstatus",
        "get_chars", "set_chars", "wait_on_mask", "purge", "set_wait_mask", "get_wait_mask",
        "set_baud_rate", "get_baud_rate", "set_modem_control", "get_modem_control",
        "set_fifo_control", "get_line_control", "set_line_control", "get_timeouts", "set_timeouts",
        "set_queue_size", "reset_device", "set_dtr", "clr_dtr", "set_rts", "clr_rts", "set_xoff",
        "set_xon", "xoff_counter", "get_dtrrts", "set_break_on", "set_break_off", "immediate_char",
        "config_size", "get_commconfig", "set_commconfig", "get_stats", "clear_stats", "unknown",
        "ignored", "onread", "onwrite", "procread"};
    // A negative slot, or one at SLOT_COUNT or above, prints as "?" instead of reading outside the
    // array.
    return slot >= 0 && slot < SLOT_COUNT ? names[slot] : "?";
}

const char* FamilyName(int32_t controlId)
{
    // The order matches HandlerTable: ControlID 3 prints DEFAULT, 4 prints PCC, and 5 or -1 prints
    // "?".
    static const char* const names[FAMILY_COUNT] = {"HRD", "arcp_480", "icom_rs_ba1", "DEFAULT", "PCC"};
    return controlId >= 0 && controlId < FAMILY_COUNT ? names[controlId] : "?";
}
