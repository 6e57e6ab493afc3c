// The slots of a handler family's row and which I/O control code reaches which slot.
// Platform-free.
#pragma once

#include <cstdint>

enum HandlerSlot : int {
    SLOT_GET_HANDFLOW, SLOT_SET_HANDFLOW, SLOT_GET_MODEMSTATUS, SLOT_GET_PROPERTIES,
    SLOT_GET_COMMSTATUS, SLOT_GET_CHARS, SLOT_SET_CHARS, SLOT_WAIT_ON_MASK, SLOT_PURGE,
    SLOT_SET_WAIT_MASK, SLOT_GET_WAIT_MASK, SLOT_SET_BAUD_RATE, SLOT_GET_BAUD_RATE,
    SLOT_SET_MODEM_CONTROL, SLOT_GET_MODEM_CONTROL, SLOT_SET_FIFO_CONTROL, SLOT_GET_LINE_CONTROL,
    SLOT_SET_LINE_CONTROL, SLOT_GET_TIMEOUTS, SLOT_SET_TIMEOUTS, SLOT_SET_QUEUE_SIZE,
    SLOT_RESET_DEVICE, SLOT_SET_DTR, SLOT_CLR_DTR, SLOT_SET_RTS, SLOT_CLR_RTS, SLOT_SET_XOFF,
    SLOT_SET_XON, SLOT_XOFF_COUNTER, SLOT_GET_DTRRTS, SLOT_SET_BREAK_ON, SLOT_SET_BREAK_OFF,
    SLOT_IMMEDIATE_CHAR, SLOT_CONFIG_SIZE, SLOT_GET_COMMCONFIG, SLOT_SET_COMMCONFIG,
    SLOT_GET_STATS, SLOT_CLEAR_STATS,
    SLOT_UNKNOWN,    // every code without a slot of its own
    SLOT_IGNORED,    // no code leads here
    SLOT_ONREAD, SLOT_ONWRITE, SLOT_PROCREAD,
    SLOT_COUNT
};

// The slot of an I/O control code; SLOT_UNKNOWN for a code the port does not emulate.
HandlerSlot SlotForIoctl(uint32_t ioControlCode);

// Handler families, by ControlID.
enum HandlerFamily : int32_t {
    FAMILY_HRD = 0, FAMILY_ARCP_480 = 1, FAMILY_ICOM_RS_BA1 = 2, FAMILY_DEFAULT = 3, FAMILY_PCC = 4,
    FAMILY_COUNT = 5
};

// The slot's name as the handlers are named after it ("get_handflow", "onread", ...).
const char* SlotName(HandlerSlot slot);
// The family's name ("HRD", "arcp_480", "icom_rs_ba1", "DEFAULT", "PCC"); "?" outside the table.
const char* FamilyName(int32_t controlId);
